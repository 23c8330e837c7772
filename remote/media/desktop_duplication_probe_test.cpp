// test-labels: x11
// The desktop source of the local preview under a private Xvfb: the CPU
// capture probe on its own, and both pipeline paths fed from the screen.
#include "remote/media/desktop_duplication_probe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/media/local_pipeline.hpp"
#include "remote/media/x11_desktop.hpp"
#include "remote/media/x11_test_server.hpp"

namespace remote::media {
namespace {

using testing::PrivateXServer;

struct Scene {
    Scene() : server(640, 480), x(server.display()) {}
    PrivateXServer server;
    X11Connection x;
};

std::array<int, 4> pixel(const CpuFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::array<int, 4> pixel(const GpuFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.texture->slice(f.subresource).data() + std::size_t{y} * f.texture->row_pitch() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool near(const std::array<int, 4>& got, std::uint32_t rgb, int tolerance) {
    const int want[4] = {int(rgb & 0xff), int((rgb >> 8) & 0xff), int((rgb >> 16) & 0xff), 255};
    for (int i = 0; i < 4; ++i)
        if (std::abs(got[i] - want[i]) > tolerance) return false;
    return true;
}

TEST(DesktopDuplicationProbe, CopiesNewPicturesOnly) {
    Scene scene;
    const xcb_window_t window = testing::paint_window(scene.x.get(), scene.x.screen(), 100, 50, 200, 100, 0xd01020);
    DesktopDuplicationProbe probe(scene.server.display());
    EXPECT_EQ(probe.width(), 640u);
    EXPECT_EQ(probe.height(), 480u);
    EXPECT_EQ(probe.adapter(), "CPU");

    auto first = probe.acquire(10);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->pixels.size(), 640u * 480u * 4u);
    EXPECT_EQ(pixel(*first, 100, 50), (std::array<int, 4>{0x20, 0x10, 0xd0, 255}));
    EXPECT_EQ(pixel(*first, 299, 149), (std::array<int, 4>{0x20, 0x10, 0xd0, 255}));
    EXPECT_NE(pixel(*first, 99, 50), (std::array<int, 4>{0x20, 0x10, 0xd0, 255}));

    EXPECT_FALSE(probe.acquire(10).has_value());

    testing::fill_window(scene.x.get(), window, 200, 100, 0x20c040);
    auto second = probe.acquire(1000);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(pixel(*second, 150, 100), (std::array<int, 4>{0x40, 0xc0, 0x20, 255}));
    EXPECT_GT(second->time, first->time);
}

class DesktopPipeline : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DesktopPipeline, TimeoutGivesNothingAndAPaintGivesAFrame) {
    Scene scene;
    const xcb_window_t window = testing::paint_window(scene.x.get(), scene.x.screen(), 0, 0, 320, 240, 0xd01020);

    LocalPipelineOptions options;
    options.backend = GetParam();
    options.fixture = false;
    options.width = 320;
    options.height = 240;
    options.fps = 30;
    LocalPipeline pipeline(options, {{}, scene.server.display()});
    const LocalPipelineStats& s = pipeline.stats();
    EXPECT_EQ(s.source_width, 640u);
    EXPECT_EQ(s.source_height, 480u);
    EXPECT_EQ(s.width, 320u);

    std::vector<TimedFrame> frames;
    const auto take = [&](std::vector<TimedFrame> more) {
        for (auto& f : more) frames.push_back(std::move(f));
        return more.size();
    };

    // The first step captures the current picture.
    take(pipeline.step());
    EXPECT_EQ(s.captured_frames, 1u);
    EXPECT_EQ(s.capture_call_ms.size(), 1u);

    // Nothing changed: the capture times out and nothing new goes in.
    const std::size_t before = frames.size();
    const std::size_t returned = take(pipeline.step());
    EXPECT_EQ(s.captured_frames, 1u);
    EXPECT_EQ(s.capture_call_ms.size(), 1u);
    if (GetParam() == kLocalPipelineSoftware) {
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_EQ(frames.size(), before + returned);

    // A paint is the next picture.
    testing::fill_window(scene.x.get(), window, 320, 240, 0x20c040);
    take(pipeline.step());
    EXPECT_EQ(s.captured_frames, 2u);
    EXPECT_EQ(s.capture_call_ms.size(), 2u);

    take(pipeline.drain());
    EXPECT_EQ(s.decoded_frames, 2u);
    EXPECT_EQ(s.latency_ms.size(), 2u);
    EXPECT_EQ(pipeline.outstanding_captures(), 0u);
    EXPECT_EQ(s.decoder_texture_frames, GetParam() == kLocalPipelineGpu ? 2u : 0u);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_LE(frames[0].capture_time, frames[1].capture_time);
    for (const auto& f : frames) {
        EXPECT_EQ(f.frame.width, 320u);
        EXPECT_EQ(f.frame.height, 240u);
        EXPECT_TRUE(f.frame.texture->desc().shared);
    }
    // The window covers the top-left quarter, which is the top-left half of the scaled picture.
    EXPECT_TRUE(near(pixel(frames[0].frame, 60, 60), 0xd01020, 24));
    EXPECT_TRUE(near(pixel(frames[1].frame, 60, 60), 0x20c040, 24));
    EXPECT_FALSE(near(pixel(frames[1].frame, 260, 200), 0x20c040, 24));
}

INSTANTIATE_TEST_SUITE_P(Backends, DesktopPipeline, ::testing::Values(kLocalPipelineGpu, kLocalPipelineSoftware),
                         [](const auto& info) { return info.param == kLocalPipelineGpu ? "Gpu" : "Software"; });

}  // namespace
}  // namespace remote::media
