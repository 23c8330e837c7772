// test-labels: unit
#include "remote/media/software_h264_codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/media/synthetic_desktop.hpp"
#include "testing/error_text.hpp"

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

CpuFrame desktop(std::uint32_t w, std::uint32_t h, std::uint32_t index, std::int64_t time) {
    CpuFrame f{w, h, time, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2)};
    fill_synthetic_desktop(w, h, index, f.pixels.data(), w, f.pixels.data() + std::size_t{w} * h, w);
    return f;
}

TEST(SoftwareH264Codec, ConstructionTable) {
    const std::string error = "H.264 requires even dimensions 48..4096 x 48..2304 and positive fps/bitrate";
    struct Case {
        std::uint32_t w, h, fps, bitrate;
        bool opens;
    };
    const Case cases[] = {
        {4096, 2304, 30, 20'000'000, true}, {4098, 2304, 30, 1'000'000, false}, {4096, 2306, 30, 1'000'000, false},
        {47, 48, 30, 1'000'000, false},     {48, 48, 30, 1'000'000, true},      {49, 48, 30, 1'000'000, false},
        {640, 360, 0, 1'000'000, false},    {640, 360, 30, 0, false},           {640, 360, 25, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.fps));
        EXPECT_EQ(test_support::error_of([&] { SoftwareH264Codec(c.w, c.h, c.fps, c.bitrate); }), c.opens ? "" : error);
    }
}

TEST(SoftwareH264Codec, RoundTripKeepsTimesAndPicture) {
    constexpr std::uint32_t w = 1280, h = 720;
    constexpr int kFrames = 20;
    SoftwareH264Codec codec(w, h, 30, 4'000'000);
    std::vector<CpuFrame> out;
    for (int i = 0; i < kFrames; ++i) {
        for (auto& f : codec.submit(desktop(w, h, static_cast<std::uint32_t>(i), 1'000 + i * 333'333)))
            out.push_back(std::move(f));
    }
    for (auto& f : codec.drain()) out.push_back(std::move(f));
    ASSERT_EQ(out.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(codec.encoded_samples(), static_cast<std::uint64_t>(kFrames));
    EXPECT_GT(codec.encoded_bytes(), 0u);
    for (int i = 0; i < kFrames; ++i) {
        const CpuFrame& f = out[static_cast<std::size_t>(i)];
        EXPECT_EQ(f.time, 1'000 + i * 333'333);
        ASSERT_EQ(f.width, w);
        ASSERT_EQ(f.height, h);
        ASSERT_EQ(f.pixels.size(), std::size_t{w} * h * 3 / 2);  // tight NV12
        const CpuFrame source = desktop(w, h, static_cast<std::uint32_t>(i), 0);
        EXPECT_GT(luma_psnr(w, h, source.pixels.data(), w, f.pixels.data(), w), 33.0) << i;  // measured 35 dB and more
        // Chroma rows follow the luma rows directly.
        const std::size_t panel = std::size_t{w} * h + (h / 4) * w + (w - 8);  // a U byte in the warm panel
        EXPECT_NEAR(f.pixels[panel], 100, 6);
        EXPECT_NEAR(f.pixels[panel + 1], 160, 6);
    }
}

TEST(SoftwareH264Codec, InputAndStateRefusals) {
    SoftwareH264Codec codec(1280, 720, 30, 2'000'000);
    const std::string layout = "Input frame does not match the negotiated tight NV12 layout";
    CpuFrame one_byte_short = desktop(1280, 720, 0, 0);
    one_byte_short.pixels.pop_back();
    CpuFrame padded = desktop(1280, 720, 0, 0);
    padded.pixels.push_back(0);
    const CpuFrame cases[] = {one_byte_short, padded, desktop(640, 360, 0, 0),
                              CpuFrame{1280, 720, 0, std::vector<std::uint8_t>(1280 * 720 * 4)}};
    for (const CpuFrame& c : cases) EXPECT_THAT([&] { codec.submit(c); }, ThrowsMessage<std::exception>(StrEq(layout)));
    EXPECT_EQ(codec.encoded_samples(), 0u);

    EXPECT_EQ(codec.submit(desktop(1280, 720, 0, 0)).size(), 1u);
    EXPECT_TRUE(codec.drain().empty());
    EXPECT_TRUE(codec.drain().empty());
    EXPECT_THROW(codec.submit(desktop(1280, 720, 1, 1)), std::logic_error);
    EXPECT_THAT([&] { codec.submit(desktop(1280, 720, 1, 1)); },
                ThrowsMessage<std::exception>(StrEq("Cannot submit frames after H.264 drain")));
    EXPECT_EQ(codec.encoded_samples(), 1u);
}

}  // namespace
}  // namespace remote::media
