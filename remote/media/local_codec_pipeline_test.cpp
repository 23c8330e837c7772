// test-labels: unit
#include "remote/media/local_codec_pipeline.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/media/synthetic_desktop.hpp"

namespace remote::media {
namespace {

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

TEST(LocalCodecPipeline, FramesComeBackInSubmissionOrder) {
    GpuDevice device;
    LocalCodecPipeline pipeline(device, 640, 360, 60, 3'000'000);
    EXPECT_EQ(pipeline.encoder_name(), "libx264 H.264 encoder");
    EXPECT_EQ(pipeline.decoder_name(), "libavcodec H.264 decoder");

    // Capture times as the preview would see them: uneven steps.
    const std::int64_t times[] = {1'000, 170'000, 330'000, 340'000, 700'000, 900'000, 1'200'000, 1'210'000};
    std::vector<GpuFrame> out;
    std::uint32_t index = 0;
    for (const std::int64_t t : times) {
        for (auto& f : pipeline.submit(desktop_frame(device, 640, 360, index++, t))) out.push_back(std::move(f));
        for (auto& f : pipeline.poll()) out.push_back(std::move(f));
    }
    for (auto& f : pipeline.drain()) out.push_back(std::move(f));

    // The preparation frame never reaches the decoder: the first frame out is the first frame in.
    ASSERT_EQ(out.size(), std::size(times));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].time, times[i]) << i;
        EXPECT_EQ(out[i].width, 640u);
        EXPECT_EQ(out[i].texture->desc().format, TextureFormat::nv12);
    }
    std::vector<std::uint8_t> source(640 * 360 * 3 / 2);
    fill_synthetic_desktop(640, 360, 0, source.data(), 640, source.data() + 640 * 360, 640);
    EXPECT_GT(luma_psnr(640, 360, source.data(), 640, out[0].texture->slice(0).data(), out[0].texture->row_pitch()),
              35.0);

    EXPECT_EQ(pipeline.encoded_packets(), std::size(times));
    EXPECT_EQ(pipeline.decoded_frames(), std::size(times));
    EXPECT_GT(pipeline.encoded_bytes(), 0u);

    EXPECT_TRUE(pipeline.drain().empty());
    EXPECT_TRUE(pipeline.poll().empty());
    try {
        pipeline.submit(desktop_frame(device, 640, 360, 0, 0));
        ADD_FAILURE() << "submit after drain was accepted";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot submit GPU frames after H.264 drain");
    }
}

TEST(LocalCodecPipeline, ContractErrorsPassThrough) {
    GpuDevice device;
    try {
        LocalCodecPipeline(device, 640, 360, 75, 3'000'000);
        ADD_FAILURE() << "fps 75 was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("GPU H.264 requires even dimensions", 0), 0u);
    }
}

}  // namespace
}  // namespace remote::media
