// test-labels: unit
#include "remote/media/dxva_h264_decoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/media/annexb_scan.hpp"
#include "remote/media/hardware_h264_encoder.hpp"
#include "remote/media/synthetic_desktop.hpp"
#include "testing/error_text.hpp"

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Bytes = std::vector<std::uint8_t>;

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

// `count` packets of a scrolling desktop from a fresh encoder.
std::vector<EncodedPacket> encode_stream(GpuDevice& device, std::uint32_t w, std::uint32_t h, int count,
                                         H264Format* format = nullptr) {
    HardwareH264Encoder encoder(device, w, h, 30, 4'000'000);
    if (format) *format = encoder.format();
    std::vector<EncodedPacket> packets;
    for (int i = 0; i < count; ++i) {
        for (auto& p :
             encoder.submit(desktop_frame(device, w, h, static_cast<std::uint32_t>(i), i * encoder.frame_duration())))
            packets.push_back(std::move(p));
    }
    for (auto& p : encoder.drain()) packets.push_back(std::move(p));
    return packets;
}

H264Format format_of(std::uint32_t w, std::uint32_t h, std::uint32_t fps = 30, std::uint32_t bitrate = 4'000'000) {
    return H264Format{w, h, fps, bitrate, {}};
}

TEST(DxvaH264Decoder, ContractTable) {
    const std::string error = "GPU H.264 decoder configuration exceeds its fixed video contract";
    struct Case {
        H264Format format;
        bool opens;
    };
    const Case cases[] = {
        {format_of(1280, 720, 90), true},  {format_of(1280, 720, 75), false},
        {format_of(2560, 1440), true},     {format_of(2560, 1600), false},
        {format_of(48, 48), true},         {format_of(46, 48), false},
        {format_of(1281, 720), false},     {format_of(1280, 720, 30, 0), false},
        {format_of(1280, 720, 144), true}, {format_of(1280, 720, 30, 32'000'001), false},
    };
    GpuDevice device;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format.width) + "x" + std::to_string(c.format.height) + "@" +
                     std::to_string(c.format.fps));
        const std::string got = test_support::error_of([&] { DxvaH264Decoder(device, c.format); });
        EXPECT_EQ(got, c.opens ? "" : error);
    }
    DxvaH264Decoder decoder(device, format_of(640, 360));
    EXPECT_EQ(decoder.name(), "libavcodec H.264 decoder");
    EXPECT_EQ(decoder.decoded_frames(), 0u);
}

// Sixty frames of a 1280x720 desktop through encoder and decoder: every frame
// comes out, in order, close to its source.
TEST(DxvaH264Decoder, RoundTripWithEmptyHeader) {
    constexpr std::uint32_t w = 1280, h = 720;
    constexpr int kFrames = 60;
    // Measured 44 dB and more for this picture at 4 Mbit/s, the first keyframe
    // included; a VBV buffer too small for legible keyframes drops it below 30.
    constexpr double kMinPsnr = 38.0;
    GpuDevice device;
    H264Format format;
    const auto packets = encode_stream(device, w, h, kFrames, &format);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));

    H264Format viewer = format;
    viewer.sequence_header.clear();  // SPS and PPS come in-band
    DxvaH264Decoder decoder(device, viewer);
    std::vector<GpuFrame> frames;
    for (const auto& p : packets) {
        for (auto& f : decoder.submit(p)) frames.push_back(std::move(f));
    }
    for (auto& f : decoder.drain()) frames.push_back(std::move(f));
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(decoder.decoded_frames(), static_cast<std::uint64_t>(kFrames));

    std::vector<std::uint8_t> source(std::size_t{w} * h * 3 / 2);
    double worst = 99;
    for (int i = 0; i < kFrames; ++i) {
        const GpuFrame& f = frames[static_cast<std::size_t>(i)];
        EXPECT_EQ(f.time, i * 333'333) << i;
        ASSERT_EQ(f.width, w);
        ASSERT_EQ(f.height, h);
        EXPECT_EQ(f.texture->desc().format, TextureFormat::nv12);
        EXPECT_EQ(f.texture->device_id(), device.id());
        EXPECT_NE(f.texture->desc().bind_flags & texture_bind::decoder, 0u);
        fill_synthetic_desktop(w, h, static_cast<std::uint32_t>(i), source.data(), w, source.data() + w * h, w);
        const auto decoded = f.texture->slice(0);
        const double psnr = luma_psnr(w, h, source.data(), w, decoded.data(), f.texture->row_pitch());
        worst = std::min(worst, psnr);
        EXPECT_GT(psnr, kMinPsnr) << "frame " << i;
    }
    RecordProperty("worst_psnr", std::to_string(worst));
}

// Sizes that are not whole macroblocks decode to exactly the contract's size.
TEST(DxvaH264Decoder, DecodesWithTheEncodersSequenceHeader) {
    GpuDevice device;
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{320, 240}, {1920, 1080}, {1366, 768}, {50, 2560}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        H264Format format;
        auto packets = encode_stream(device, w, h, 3, &format);
        DxvaH264Decoder decoder(device, format);
        std::vector<GpuFrame> frames;
        for (const auto& p : packets)
            for (auto& f : decoder.submit(p)) frames.push_back(std::move(f));
        for (auto& f : decoder.drain()) frames.push_back(std::move(f));
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[2].width, w);
        EXPECT_EQ(frames[2].height, h);
        EXPECT_EQ(frames[2].texture->desc().width, w);
        EXPECT_EQ(frames[2].texture->desc().height, h);
    }
}

// A stream whose pictures do not fit the contract produces no frame.
TEST(DxvaH264Decoder, RefusesStreamsOutsideTheContract) {
    GpuDevice device;
    struct Case {
        std::uint32_t stream_w, stream_h, contract_w, contract_h;
        std::string error_start;
    };
    const std::string too_big = "Decode H.264 to GPU failed (AVERROR ";
    const std::string differs = "Decoded H.264 picture differs from the fixed stream contract";
    const Case cases[] = {
        {1280, 720, 640, 360, too_big},   // more pixels than the contract: never allocated
        {720, 1280, 1280, 720, differs},  // as many pixels, another shape
        {1280, 736, 1280, 720, differs},  // one macroblock row more
        {320, 240, 640, 360, differs},    // smaller
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stream_w) + "x" + std::to_string(c.stream_h));
        const auto packets = encode_stream(device, c.stream_w, c.stream_h, 2);
        DxvaH264Decoder decoder(device, format_of(c.contract_w, c.contract_h));
        std::size_t frames = 0;
        const std::string error = test_support::error_of([&] {
            for (const auto& p : packets) frames += decoder.submit(p).size();
            frames += decoder.drain().size();
        });
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        EXPECT_EQ(frames, 0u);
        EXPECT_EQ(decoder.decoded_frames(), 0u);
    }
}

TEST(DxvaH264Decoder, PacketRefusals) {
    GpuDevice device;
    const auto packets = encode_stream(device, 320, 240, 1);
    ASSERT_EQ(packets.size(), 1u);
    DxvaH264Decoder decoder(device, format_of(320, 240));
    const std::string packet_error = "H.264 packet must have bytes and positive media duration";
    struct Case {
        const char* what;
        EncodedPacket packet;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", EncodedPacket{{}, 0, 333'333, true}, packet_error},
        {"zero duration", EncodedPacket{packets[0].bytes, 0, 0, true}, packet_error},
        {"negative duration", EncodedPacket{packets[0].bytes, 0, -1, true}, packet_error},
        {"no start code", EncodedPacket{{0x65, 0x88, 0x84}, 0, 1, true},
         "H.264 access unit is not Annex B with start codes"},
        {"empty NAL unit", EncodedPacket{{0, 0, 1, 0, 0, 1, 0x65}, 0, 1, true},
         "H.264 Annex B contains an empty NAL unit"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test_support::error_of([&] { decoder.submit(c.packet); }), c.expected) << c.what;

    // Any time is fine, also a negative one.
    EncodedPacket early = packets[0];
    early.time = -5'000;
    const auto frames = decoder.submit(early);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].time, -5'000);

    EXPECT_TRUE(decoder.drain().empty());
    EXPECT_TRUE(decoder.drain().empty());
    EXPECT_THAT([&] { decoder.submit(packets[0]); },
                ThrowsMessage<std::exception>(StrEq("Cannot submit H.264 packets after decoder drain")));
    EXPECT_EQ(decoder.decoded_frames(), 1u);
}

TEST(DxvaH264Decoder, MalformedSequenceHeaderIsRefused) {
    GpuDevice device;
    H264Format format = format_of(320, 240);
    format.sequence_header = {0, 0, 1, 0x67, 0x42, 0xC0};
    EXPECT_THAT([&] { DxvaH264Decoder(device, format); },
                ThrowsMessage<std::exception>(StrEq("H.264 SPS is too short for profile/level metadata")));
}

}  // namespace
}  // namespace remote::media
