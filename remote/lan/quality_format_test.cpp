// test-labels: unit
#include "remote/lan/quality_format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/lan/codec_test_support.hpp"
#include "testing/error_text.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;

// SPS carrying `profile_level` and a PPS, in Annex B form.
std::vector<std::uint8_t> sequence_header(std::uint32_t profile_level) {
    // clang-format off
    return {0, 0, 0, 1, 0x67, std::uint8_t(profile_level >> 16), std::uint8_t(profile_level >> 8),
            std::uint8_t(profile_level), 0xAC, 0xD9,
            0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    // clang-format on
}

TEST(QualityFormat, DimensionsFitTheChoiceBox) {
    struct Case {
        std::uint32_t source_width, source_height, choice, width, height;
    } cases[] = {
        {1920, 1080, 720, 1280, 720},    // landscape scaled down
        {1080, 1920, 720, 720, 1280},    // portrait uses the turned box
        {2560, 1080, 1080, 1920, 810},   // wider than 16:9: width bounds
        {1366, 768, 720, 1280, 718},     // 719.65 truncated, then made even
        {1280, 720, 1440, 2560, 1440},   // scaled up
        {1000, 1000, 1080, 1080, 1080},  // square uses the landscape box
        {3840, 2160, 1440, 2560, 1440}, {1, 1, 720, 720, 720},
        {10000, 3, 720, 1280, 0},  // degenerate: caught by validation, not here
    };
    for (const Case& c : cases) {
        const QualityFormat f = compute_quality_format(c.source_width, c.source_height, c.choice, 60);
        EXPECT_EQ(f.width, c.width) << c.source_width << "x" << c.source_height << " @" << c.choice;
        EXPECT_EQ(f.height, c.height) << c.source_width << "x" << c.source_height << " @" << c.choice;
        EXPECT_EQ(f.height_choice, c.choice);
        EXPECT_EQ(f.fps, 60u);
        EXPECT_EQ(f.monitor, 0u);
        EXPECT_EQ(f.profile_level, 0u);
        EXPECT_TRUE(f.sequence_header.empty());
    }
}

TEST(QualityFormat, BitrateScalesWithRateAndIsCapped) {
    struct Case {
        std::uint32_t choice, fps, bitrate;
    } cases[] = {
        {720, 30, 3'999'990},   {720, 60, 7'999'980},    {720, 144, 19'199'952},
        {1080, 30, 7'999'980},  {1080, 120, 31'999'920}, {1080, 144, 32'000'000},
        {1440, 30, 15'999'990}, {1440, 60, 31'999'980},  {1440, 144, 32'000'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_quality_format(1920, 1080, c.choice, c.fps).bitrate, c.bitrate) << c.choice << " @" << c.fps;
    }
}

TEST(QualityFormat, ComputationRefusesBadInput) {
    EXPECT_THAT([] { compute_quality_format(1920, 1080, 480, 60); },
                ThrowsMessage<std::invalid_argument>(StrEq("Unsupported video quality choice")));
    EXPECT_THAT([] { compute_quality_format(1920, 1080, 720, 75); },
                ThrowsMessage<std::invalid_argument>(StrEq("Unsupported video quality choice")));
    EXPECT_THAT([] { compute_quality_format(0, 1080, 720, 60); },
                ThrowsMessage<std::invalid_argument>(StrEq("Empty source dimensions")));
    EXPECT_THAT([] { compute_quality_format(1920, 0, 720, 60); },
                ThrowsMessage<std::invalid_argument>(StrEq("Empty source dimensions")));
    // The choice is checked before the source.
    EXPECT_THAT([] { compute_quality_format(0, 0, 721, 60); },
                ThrowsMessage<std::invalid_argument>(StrEq("Unsupported video quality choice")));
}

TEST(QualityFormat, ValidationLimits) {
    constexpr std::uint32_t kLevel51 = 0x42C033;
    auto good = [] {
        QualityFormat f = compute_quality_format(1920, 1080, 1080, 60);
        f.profile_level = kLevel51;
        f.sequence_header = sequence_header(kLevel51);
        return f;
    };
    ASSERT_NO_THROW(validate_quality_format(good(), kLevel51));

    const std::string limits = "Video configuration exceeds quality limits";
    const std::string level = "Frame rate exceeds negotiated H.264 processing level";
    const std::string profile = "Replacement encoder exceeds negotiated H.264 profile/level";
    struct Case {
        const char* name;
        void (*change)(QualityFormat&);
        std::uint32_t negotiated;
        std::string error;
    } cases[] = {
        {"choice", [](QualityFormat& f) { f.height_choice = 900; }, kLevel51, "Unsupported video quality choice"},
        {"fps", [](QualityFormat& f) { f.fps = 50; }, kLevel51, "Unsupported video quality choice"},
        {"narrow", [](QualityFormat& f) { f.width = 46; }, kLevel51, limits},
        {"smallest",
         [](QualityFormat& f) {
             f.width = 48;
             f.height = 48;
         },
         kLevel51, ""},
        {"long side", [](QualityFormat& f) { f.width = 1922; }, kLevel51, limits},
        {"short side", [](QualityFormat& f) { f.height = 1082; }, kLevel51, limits},
        {"portrait",
         [](QualityFormat& f) {
             f.width = 1080;
             f.height = 1920;
         },
         kLevel51, ""},
        {"odd", [](QualityFormat& f) { f.width = 1919; }, kLevel51, limits},
        {"no bitrate", [](QualityFormat& f) { f.bitrate = 0; }, kLevel51, limits},
        {"bitrate cap", [](QualityFormat& f) { f.bitrate = 32'000'001; }, kLevel51, limits},
        {"header size", [](QualityFormat& f) { f.sequence_header.resize(4097, 0x11); }, kLevel51, limits},
        // 1920x1088 in macroblocks: 8160 x 120 = 979,200 fits level 5.1; x 144 does not.
        {"level 51 at 120", [](QualityFormat& f) { f.fps = 120; }, kLevel51, ""},
        {"level 51 at 144", [](QualityFormat& f) { f.fps = 144; }, kLevel51, level},
        {"level 52 at 144",
         [](QualityFormat& f) {
             f.fps = 144;
             f.profile_level = 0x42C034;
             f.sequence_header = sequence_header(0x42C034);
         },
         0x42C034, ""},
        {"no PPS", [](QualityFormat& f) { f.sequence_header.resize(10); }, kLevel51, profile},
        {"empty header", [](QualityFormat& f) { f.sequence_header.clear(); }, kLevel51, profile},
        {"not Annex B", [](QualityFormat& f) { f.sequence_header[3] = 7; }, kLevel51, profile},
        {"stated level differs", [](QualityFormat& f) { f.profile_level = 0x42C032; }, kLevel51, profile},
        {"lower level",
         [](QualityFormat& f) {
             f.profile_level = 0x42C028;
             f.sequence_header = sequence_header(0x42C028);
         },
         kLevel51, ""},
        {"higher level",
         [](QualityFormat& f) {
             f.profile_level = 0x42C034;
             f.sequence_header = sequence_header(0x42C034);
         },
         kLevel51, profile},
        {"other profile",
         [](QualityFormat& f) {
             f.profile_level = 0x64C033;
             f.sequence_header = sequence_header(0x64C033);
         },
         kLevel51, profile},
        {"other constraints",
         [](QualityFormat& f) {
             f.profile_level = 0x428033;
             f.sequence_header = sequence_header(0x428033);
         },
         kLevel51, profile},
    };
    for (const Case& c : cases) {
        QualityFormat f = good();
        c.change(f);
        EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] { validate_quality_format(f, c.negotiated); }),
                  c.error)
            << c.name;
    }
}

TEST(QualityFormat, LargestChoiceAtTheHighestRateNeedsLevel52) {
    for (const std::uint32_t level : {0x42C033u, 0x42C034u}) {
        QualityFormat f = compute_quality_format(2560, 1440, 1440, 144);
        f.profile_level = level;
        f.sequence_header = sequence_header(level);
        EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] { validate_quality_format(f, level); }),
                  level == 0x42C033 ? "Frame rate exceeds negotiated H.264 processing level" : "");
    }
}

TEST(SourceFpsAttribute, FormatAndParse) {
    EXPECT_EQ(format_source_fps_attribute(144), "a=x-zerav-source-fps:144\r\n");
    EXPECT_THAT([] { format_source_fps_attribute(75); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid source rate capability")));
    for (const std::uint32_t rate : {30u, 60u, 90u, 120u, 144u}) {
        EXPECT_EQ(parse_source_fps_attribute("v=0\r\n" + format_source_fps_attribute(rate)), rate);
    }

    struct Case {
        std::string sdp;
        std::string result;  // the rate, or the error
    } cases[] = {
        {"", "60"},
        {"a=x-zerav-source-fps", "60"},  // 20 bytes
        {"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", "60"},
        {"a=x-zerav-source-fps:90\r\nv=0\r\n", "90"},
        {"v=0\r\na=x-zerav-source-fps:0120\r\n", "120"},
        {"v=0\r\nxa=x-zerav-source-fps:90\r\n", "Malformed source rate capability"},
        {"v=0\na=x-zerav-source-fps:90\r\n", "Malformed source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:90", "Malformed source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:90\n", "Malformed source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:75\r\n", "Invalid source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:\r\n", "Invalid source rate capability"},
        {"v=0\r\na=x-zerav-source-fps: 60\r\n", "Invalid source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:+60\r\n", "Invalid source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:4294967356\r\n", "Invalid source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:60\r\na=x-zerav-source-fps:60\r\n", "Duplicate source rate capability"},
        {"v=0\r\na=x-zerav-source-fps:60\r\nb=xa=x-zerav-source-fps:", "Duplicate source rate capability"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = std::to_string(parse_source_fps_attribute(c.sdp));
        } catch (const std::invalid_argument& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.sdp;
    }
}

TEST(RtpOrder, ComparesAcrossTheWrap) {
    struct Case {
        std::uint32_t a, b;
        bool before;
    } cases[] = {
        {100, 200, true},
        {200, 100, false},
        {100, 100, false},
        {0xFFFFFFFFu - 395, 100, true},  // 396 below 2^32 comes before 100
        {100, 0xFFFFFFFFu - 395, false},
        {0, 0x7FFFFFFF, true},
        {0, 0x80000001u, false},  // more than half the range ahead counts as behind
    };
    for (const Case& c : cases) EXPECT_EQ(rtp_timestamp_before(c.a, c.b), c.before) << c.a << " " << c.b;
}

}  // namespace
