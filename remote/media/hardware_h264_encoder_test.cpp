// test-labels: unit
#include "remote/media/hardware_h264_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "remote/media/annexb_scan.hpp"
#include "remote/media/synthetic_desktop.hpp"
#include "testing/error_text.hpp"

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

const std::string kContractError =
    "GPU H.264 requires even dimensions 48..2560, at most 14400 macroblocks, supported FPS up to 144, and bitrate "
    "up to 32 Mbps";

GpuFrame desktop_frame(GpuDevice& device, std::uint32_t w, std::uint32_t h, std::uint32_t index, std::int64_t time) {
    auto texture = device.create_texture(
        {.width = w, .height = h, .format = TextureFormat::nv12, .bind_flags = texture_bind::shader_resource},
        "Create test frame");
    auto pixels = texture->slice(0);
    fill_synthetic_desktop(w, h, index, pixels.data(), texture->row_pitch(), pixels.data() + texture->chroma_offset(),
                           texture->row_pitch());
    device.record_write(*texture);
    return GpuFrame{texture, {}, 0, w, h, time};
}

TEST(HardwareH264Encoder, ContractTable) {
    struct Case {
        std::uint32_t width, height, fps, bitrate;
        bool opens;
        std::int64_t frame_duration;
    };
    const Case cases[] = {
        {1920, 1080, 60, 8'000'000, true, 166'666},  // 8160 macroblocks
        {2560, 1440, 30, 8'000'000, true, 333'333},  // exactly 14400 macroblocks
        {2560, 1600, 30, 8'000'000, false, 0},
        {46, 46, 30, 1'000'000, false, 0},
        {1921, 1080, 30, 1'000'000, false, 0},
        {2562, 48, 30, 1'000'000, false, 0},
        {48, 48, 30, 1'000'000, true, 333'333},
        {640, 360, 75, 1'000'000, false, 0},
        {640, 360, 240, 1'000'000, false, 0},
        {640, 360, 144, 1'000'000, true, 69'444},
        {640, 360, 90, 1'000'000, true, 111'111},
        {640, 360, 30, 50'000, true, 333'333},  // below the live range, allowed when opening
        {640, 360, 30, 1, true, 333'333},
        {640, 360, 30, 0, false, 0},
        {640, 360, 30, 32'000'000, true, 333'333},
        {640, 360, 30, 32'000'001, false, 0},
    };
    GpuDevice device;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) + " " +
                     std::to_string(c.bitrate));
        if (!c.opens) {
            EXPECT_THAT([&] { HardwareH264Encoder(device, c.width, c.height, c.fps, c.bitrate); },
                        ThrowsMessage<std::exception>(StrEq(kContractError)));
            continue;
        }
        HardwareH264Encoder encoder(device, c.width, c.height, c.fps, c.bitrate);
        EXPECT_EQ(encoder.frame_duration(), c.frame_duration);
        EXPECT_EQ(encoder.format().width, c.width);
        EXPECT_EQ(encoder.format().height, c.height);
        EXPECT_EQ(encoder.format().fps, c.fps);
        EXPECT_EQ(encoder.format().bitrate, c.bitrate);
        EXPECT_FALSE(encoder.format().sequence_header.empty());
    }
}

TEST(HardwareH264Encoder, SequenceHeaderIsBaselineAndFirstPacketIsIdr) {
    GpuDevice device;
    HardwareH264Encoder encoder(device, 1280, 720, 30, 4'000'000);
    EXPECT_EQ(encoder.name(), "libx264 H.264 encoder");

    const auto& header = encoder.format().sequence_header;
    const AnnexBInfo info = scan_annexb(header);
    EXPECT_TRUE(info.has_sps);
    EXPECT_TRUE(info.has_pps);
    EXPECT_FALSE(info.idr);
    ASSERT_TRUE(info.profile_level.has_value());
    EXPECT_EQ(*info.profile_level >> 16, 66u);
    const std::uint32_t constraints = (*info.profile_level >> 8) & 0xFF;
    EXPECT_TRUE(constraints == 0x40 || constraints == 0xC0) << constraints;
    // Nothing but the two parameter sets, each behind a four-byte start code.
    EXPECT_EQ(header, extract_parameter_sets(header));

    // The preparation packet is not counted and never returned.
    EXPECT_EQ(encoder.encoded_packets(), 0u);
    EXPECT_EQ(encoder.encoded_bytes(), 0u);

    const auto first = encoder.submit(desktop_frame(device, 1280, 720, 0, 0));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].keyframe);
    EXPECT_EQ(first[0].time, 0);
    EXPECT_EQ(first[0].duration, 333'333);
    const AnnexBInfo first_info = scan_annexb(first[0].bytes);
    EXPECT_TRUE(first_info.idr);
    EXPECT_TRUE(first_info.has_sps && first_info.has_pps);  // in-band for a viewer with an empty header
    EXPECT_EQ(first_info.profile_level, info.profile_level);
    EXPECT_EQ(encoder.encoded_packets(), 1u);
    EXPECT_EQ(encoder.encoded_bytes(), first[0].bytes.size());

    const auto second = encoder.submit(desktop_frame(device, 1280, 720, 1, 333'333));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(second[0].keyframe);
    EXPECT_FALSE(scan_annexb(second[0].bytes).has_sps);
    EXPECT_EQ(second[0].time, 333'333);
    EXPECT_TRUE(encoder.poll().empty());
}

TEST(HardwareH264Encoder, KeyframeRequestMakesNextPacketIdr) {
    GpuDevice device;
    HardwareH264Encoder encoder(device, 640, 360, 60, 2'000'000);
    std::int64_t time = 0;
    auto encode = [&](std::uint32_t index) {
        auto packets = encoder.submit(desktop_frame(device, 640, 360, index, time));
        time += encoder.frame_duration();
        EXPECT_EQ(packets.size(), 1u);
        return packets.at(0);
    };
    EXPECT_TRUE(encode(0).keyframe);
    for (std::uint32_t i = 1; i < 6; ++i) EXPECT_FALSE(encode(i).keyframe) << i;
    encoder.request_keyframe();
    const EncodedPacket forced = encode(6);
    EXPECT_TRUE(forced.keyframe);
    EXPECT_TRUE(scan_annexb(forced.bytes).has_sps);
    EXPECT_FALSE(encode(7).keyframe);
    // The same picture again on request, as a re-encode of the last frame.
    encoder.request_keyframe();
    EXPECT_TRUE(encode(7).keyframe);
}

TEST(HardwareH264Encoder, LiveBitrateBounds) {
    GpuDevice device;
    HardwareH264Encoder encoder(device, 640, 360, 30, 50'000);
    struct Case {
        std::uint32_t bitrate;
        bool accepted;
    };
    const Case cases[] = {{50'000, false}, {99'999, false},    {100'000, true},
                          {0, false},      {32'000'000, true}, {32'000'001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitrate);
        const std::uint32_t before = encoder.format().bitrate;
        const std::string error = test_support::error_of([&] { encoder.set_bitrate(c.bitrate); });
        if (c.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(encoder.format().bitrate, c.bitrate);
        } else {
            EXPECT_EQ(error, "Invalid live encoder bitrate");
            EXPECT_EQ(encoder.format().bitrate, before);
        }
    }
}

TEST(HardwareH264Encoder, LiveBitrateChangeTakesEffect) {
    GpuDevice device;
    HardwareH264Encoder encoder(device, 1280, 720, 30, 8'000'000);
    std::int64_t time = 0;
    std::uint32_t index = 0;
    auto bytes_of_next = [&](int frames) {
        std::uint64_t total = 0;
        for (int i = 0; i < frames; ++i) {
            // Scrolling text: every frame changes.
            for (const auto& p : encoder.submit(desktop_frame(device, 1280, 720, index++, time)))
                total += p.bytes.size();
            time += encoder.frame_duration();
        }
        return total;
    };
    bytes_of_next(10);  // past the first keyframe
    const std::uint64_t high = bytes_of_next(30);
    encoder.set_bitrate(200'000);
    bytes_of_next(10);  // the buffer drains towards the new rate
    const std::uint64_t low = bytes_of_next(30);
    EXPECT_LT(low * 4, high) << "high " << high << " low " << low;
    // About the new mean: 200 kbit/s for one second is 25,000 bytes.
    EXPECT_LT(low, 25'000u * 2);

    // A new keyframe at the new rate keeps the negotiated profile-level.
    encoder.request_keyframe();
    const auto key = encoder.submit(desktop_frame(device, 1280, 720, index, time));
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(scan_annexb(key[0].bytes).profile_level, scan_annexb(encoder.format().sequence_header).profile_level);
}

TEST(HardwareH264Encoder, AfterDrain) {
    GpuDevice device;
    HardwareH264Encoder encoder(device, 320, 240, 30, 500'000);
    ASSERT_EQ(encoder.submit(desktop_frame(device, 320, 240, 0, 0)).size(), 1u);
    EXPECT_TRUE(encoder.drain().empty());  // nothing held back with zero latency
    const GpuFrame frame = desktop_frame(device, 320, 240, 1, 333'333);
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string expected;
    };
    const Case cases[] = {
        {"submit", [&] { return test_support::error_of([&] { encoder.submit(frame); }); },
         "Cannot submit GPU frames after H.264 drain"},
        {"keyframe", [&] { return test_support::error_of([&] { encoder.request_keyframe(); }); },
         "Cannot request a keyframe after H.264 drain"},
        {"bitrate", [&] { return test_support::error_of([&] { encoder.set_bitrate(1'000'000); }); },
         "Invalid live encoder bitrate"},
        {"poll", [&] { return std::to_string(encoder.poll().size()); }, "0"},
        {"drain", [&] { return std::to_string(encoder.drain().size()); }, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_THROW(encoder.submit(frame), std::logic_error);
    EXPECT_EQ(encoder.encoded_packets(), 1u);
}

TEST(HardwareH264Encoder, RefusesForeignInput) {
    GpuDevice device;
    GpuDevice other;
    HardwareH264Encoder encoder(device, 320, 240, 30, 500'000);
    const std::string texture_error = "Encoder input must be an NV12 texture on the selected GPU";
    const std::string size_error = "GPU input does not match the fixed H.264 dimensions";

    auto bgra = device.create_texture({.width = 320, .height = 240, .bind_flags = texture_bind::shader_resource}, "t");
    auto big_nv12 = device.create_texture({.width = 640, .height = 480, .format = TextureFormat::nv12}, "t");
    struct Case {
        const char* what;
        GpuFrame frame;
        std::string expected;
    };
    const Case cases[] = {
        {"BGRA texture", GpuFrame{bgra, {}, 0, 320, 240, 0}, texture_error},
        {"other device", desktop_frame(other, 320, 240, 0, 0), texture_error},
        {"larger texture", GpuFrame{big_nv12, {}, 0, 320, 240, 0}, texture_error},
        {"subresource", GpuFrame{desktop_frame(device, 320, 240, 0, 0).texture, {}, 1, 320, 240, 0}, texture_error},
        {"frame size", GpuFrame{big_nv12, {}, 0, 640, 480, 0}, size_error},
        {"empty frame", GpuFrame{}, size_error},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test_support::error_of([&] { encoder.submit(c.frame); }), c.expected) << c.what;
    }
    EXPECT_EQ(encoder.encoded_packets(), 0u);
    // The refusals left the stream intact: the first real frame is still an IDR.
    const auto packets = encoder.submit(desktop_frame(device, 320, 240, 0, 0));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].keyframe);
}

// A backend that hands out canned access units, one per picture.
class ScriptedBackend final : public H264EncoderBackend {
public:
    explicit ScriptedBackend(std::deque<std::vector<std::uint8_t>> units) : units_(std::move(units)) {}
    std::string name() const override { return "scripted"; }
    bool send(const Nv12Picture&, std::int64_t time, bool) override {
        if (!units_.empty()) {
            ready_.push_back(EncodedPacket{units_.front(), time, 0, false});
            units_.pop_front();
        }
        return true;
    }
    void end_input() override {}
    std::optional<EncodedPacket> receive() override {
        if (ready_.empty()) return std::nullopt;
        EncodedPacket p = std::move(ready_.front());
        ready_.pop_front();
        return p;
    }
    void set_bitrate(std::uint32_t) override {}

private:
    std::deque<std::vector<std::uint8_t>> units_;
    std::deque<EncodedPacket> ready_;
};

H264EncoderBackendFactory scripted(std::deque<std::vector<std::uint8_t>> units) {
    return [units](const H264EncoderSettings&) { return std::make_unique<ScriptedBackend>(units); };
}

using Bytes = std::vector<std::uint8_t>;
const Bytes kIdr31 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
const Bytes kIdr40 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
const Bytes kMain = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
const Bytes kSlice = {0, 0, 1, 0x41, 0x9A};

TEST(HardwareH264Encoder, BackendContractChecks) {
    GpuDevice device;
    const std::string no_header = "Hardware encoder did not provide SPS/PPS after its preparation frame";
    EXPECT_THAT([&] { HardwareH264Encoder(device, 64, 64, 30, 100'000, scripted({})); },
                ThrowsMessage<std::exception>(StrEq(no_header)));
    EXPECT_THAT([&] { HardwareH264Encoder(device, 64, 64, 30, 100'000, scripted({kSlice})); },
                ThrowsMessage<std::exception>(StrEq(no_header)));
    EXPECT_THAT([&] { HardwareH264Encoder(device, 64, 64, 30, 100'000, scripted({kMain})); },
                ThrowsMessage<std::exception>(StrEq("Hardware H.264 sequence header is not Baseline SPS/PPS")));
    EXPECT_THAT(
        [&] {
            HardwareH264Encoder(device, 64, 64, 30, 100'000, scripted({{0, 0, 2, 0x65}}));
        },
        ThrowsMessage<std::exception>(StrEq("H.264 access unit is not Annex B with start codes")));

    HardwareH264Encoder encoder(device, 64, 64, 30, 100'000, scripted({kIdr31, kSlice, kIdr31, kIdr40}));
    EXPECT_EQ(encoder.name(), "scripted");
    EXPECT_EQ(encoder.format().sequence_header, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}));
    const GpuFrame frame = desktop_frame(device, 64, 64, 0, 0);
    EXPECT_FALSE(encoder.submit(frame).at(0).keyframe);
    EXPECT_TRUE(encoder.submit(frame).at(0).keyframe);  // same SPS: fine
    EXPECT_THAT([&] { encoder.submit(frame); },
                ThrowsMessage<std::exception>(StrEq("Hardware encoder changed the negotiated SPS profile/level")));
}

TEST(ExtractParameterSets, KeepsSpsAndPpsInOrder) {
    const Bytes unit = {0, 0,    1,    0x09, 0x10, 0, 0,    0,    1,    0x67, 0x42, 0xC0, 0x1F, 0xAA, 0,    0,
                        1, 0x06, 0x05, 0,    0,    1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    1,    0x65, 0x88, 0x84};
    EXPECT_EQ(extract_parameter_sets(unit),
              (Bytes{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}));
    EXPECT_TRUE(extract_parameter_sets(kSlice).empty());
}

}  // namespace
}  // namespace remote::media
