// test-labels: unit
#include "remote/media/local_pipeline.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::media {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBadOptions =
    "Local pipeline requires even dimensions 48..2560 x 48..1440, fps 1..60 and a positive bitrate";

// A clock that moves on by 1 ms every time it is read.
struct StepClock {
    Clock::time_point t{};
    LocalPipelineEnvironment environment() {
        return {[this] { return t += 1ms; }, ""};
    }
};

LocalPipelineOptions fixture_options(std::uint32_t backend, std::uint32_t w = 320, std::uint32_t h = 180) {
    LocalPipelineOptions o;
    o.backend = backend;
    o.fixture = true;
    o.width = w;
    o.height = h;
    o.fps = 30;
    o.bitrate = 2'000'000;
    return o;
}

std::array<int, 4> bgra_at(const CpuFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::array<int, 4> bgra_at(const GpuFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.texture->slice(f.subresource).data() + std::size_t{y} * f.texture->row_pitch() + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool near(const std::array<int, 4>& got, const std::array<int, 4>& want, int tolerance) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(got[i] - want[i]) > tolerance) return false;
    return true;
}

TEST(LocalPipelineOptions, LimitsAreChecked) {
    struct Case {
        std::uint32_t backend, width, height, fps, bitrate;
        bool accepted;
    };
    const Case cases[] = {
        {kLocalPipelineSoftware, 2560, 1440, 60, 4'000'000, true},
        {kLocalPipelineGpu, 2560, 1440, 60, 4'000'000, true},
        {kLocalPipelineSoftware, 48, 48, 1, 1, true},
        {kLocalPipelineGpu, 48, 48, 30, 1, true},  // the device encoder itself takes 30, 60, ... fps
        {kLocalPipelineGpu, 2562, 1440, 60, 4'000'000, false},
        {kLocalPipelineSoftware, 2560, 1442, 60, 4'000'000, false},
        {kLocalPipelineGpu, 48, 47, 30, 4'000'000, false},
        {kLocalPipelineSoftware, 46, 48, 30, 4'000'000, false},
        {kLocalPipelineGpu, 1281, 720, 30, 4'000'000, false},
        {kLocalPipelineGpu, 1280, 720, 0, 4'000'000, false},
        {kLocalPipelineSoftware, 1280, 720, 61, 4'000'000, false},
        {kLocalPipelineGpu, 1280, 720, 30, 0, false},
    };
    for (const Case& c : cases) {
        LocalPipelineOptions o = fixture_options(c.backend, c.width, c.height);
        o.fps = c.fps;
        o.bitrate = c.bitrate;
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                                 std::to_string(c.fps) + " " + std::to_string(c.bitrate);
        if (c.accepted) {
            LocalPipeline pipeline(o);
            EXPECT_EQ(pipeline.stats().width, c.width) << what;
            EXPECT_EQ(pipeline.stats().source_height, c.height) << what;
            continue;
        }
        try {
            LocalPipeline pipeline(o);
            ADD_FAILURE() << "accepted " << what;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), kBadOptions) << what;
        }
    }
}

TEST(LocalPipelineFixture, PicturePixelsAndTimes) {
    const CpuFrame f = make_fixture_frame(1280, 720, 0, 30);
    ASSERT_EQ(f.width, 1280u);
    ASSERT_EQ(f.height, 720u);
    ASSERT_EQ(f.pixels.size(), 1280u * 720u * 4u);
    EXPECT_EQ(f.time, 0);
    const std::array<int, 4> block = {80, 160, 220, 255};
    const std::array<int, 4> black = {0, 0, 0, 255}, white = {255, 255, 255, 255};
    const std::array<int, 4> red = {0, 0, 255, 255}, green = {0, 255, 0, 255}, blue = {255, 0, 0, 255};
    // The block spans x 0..89, y 240..329.
    for (const auto& [x, y] : {std::pair{0u, 240u}, {89u, 240u}, {0u, 329u}, {89u, 329u}, {45u, 300u}})
        EXPECT_EQ(bgra_at(f, x, y), block) << x << "," << y;
    for (const auto& [x, y] : {std::pair{90u, 240u}, {0u, 239u}, {89u, 330u}, {255u, 300u}})
        EXPECT_EQ(bgra_at(f, x, y), black) << x << "," << y;
    EXPECT_EQ(bgra_at(f, 256, 0), white);
    EXPECT_EQ(bgra_at(f, 511, 719), white);
    EXPECT_EQ(bgra_at(f, 512, 0), red);
    EXPECT_EQ(bgra_at(f, 768, 0), green);
    EXPECT_EQ(bgra_at(f, 1024, 0), blue);
    EXPECT_EQ(bgra_at(f, 1279, 0), blue);

    // The block moves 8 pixels a picture and wraps at width - d.
    EXPECT_EQ(bgra_at(make_fixture_frame(1280, 720, 1, 30), 8, 240), block);
    EXPECT_EQ(bgra_at(make_fixture_frame(1280, 720, 1, 30), 7, 240), black);
    const CpuFrame wrapped = make_fixture_frame(1280, 720, 149, 30);  // 1192 mod 1190 = 2
    EXPECT_EQ(bgra_at(wrapped, 2, 240), block);
    EXPECT_EQ(bgra_at(wrapped, 1, 240), black);

    struct Time {
        std::uint64_t n;
        std::uint32_t fps;
        std::int64_t time;
    };
    for (const Time t : {Time{0, 30, 0}, {1, 30, 333'333}, {3, 30, 1'000'000}, {2, 60, 333'333}, {7, 1, 70'000'000}})
        EXPECT_EQ(make_fixture_frame(64, 48, t.n, t.fps).time, t.time) << t.n << "@" << t.fps;
}

TEST(LocalPipelineStats, PercentileTakesTheCeilingRank) {
    EXPECT_EQ(sample_percentile({}, 0.95), 0.0);
    const std::vector<double> five = {5, 1, 3, 2, 4};
    EXPECT_EQ(sample_percentile(five, 0.95), 5.0);
    EXPECT_EQ(sample_percentile(five, 0.5), 3.0);
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) twenty.push_back(i);
    EXPECT_EQ(sample_percentile(twenty, 0.95), 19.0);
    EXPECT_EQ(sample_percentile(twenty, 0.5), 10.0);
}

class LocalPipelinePaths : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LocalPipelinePaths, FixtureStepsThenDrain) {
    const bool gpu = GetParam() == kLocalPipelineGpu;
    StepClock clock;
    LocalPipeline pipeline(fixture_options(GetParam()), clock.environment());
    const LocalPipelineStats& s = pipeline.stats();
    EXPECT_EQ(s.adapter, "CPU");
    EXPECT_EQ(s.encoder, gpu ? "libx264 H.264 encoder" : "libx264 software H.264 encoder");
    EXPECT_EQ(s.decoder, gpu ? "libavcodec H.264 decoder" : "libavcodec software H.264 decoder");
    EXPECT_EQ(s.source_width, 320u);
    EXPECT_EQ(s.source_height, 180u);

    std::vector<TimedFrame> frames;
    std::vector<Clock::time_point> prepared;  // what the clock read at each step's capture
    for (int i = 0; i < 30; ++i) {
        prepared.push_back(clock.t + 1ms);
        for (auto& f : pipeline.step()) frames.push_back(std::move(f));
        // Each returned frame took exactly one capture off the table.
        EXPECT_EQ(pipeline.outstanding_captures(), s.captured_frames - s.decoded_frames);
        EXPECT_EQ(s.decoded_frames, frames.size());
        auto polled = pipeline.poll();
        if (!gpu) {
            EXPECT_TRUE(polled.empty());
        }
        for (auto& f : polled) frames.push_back(std::move(f));
    }
    EXPECT_EQ(s.captured_frames, 30u);
    for (auto& f : pipeline.drain()) frames.push_back(std::move(f));

    EXPECT_EQ(s.decoded_frames, 30u);
    EXPECT_EQ(pipeline.outstanding_captures(), 0u);
    EXPECT_EQ(s.latency_ms.size(), 30u);
    EXPECT_EQ(s.capture_call_ms, std::vector<double>(30, 0.0));
    EXPECT_EQ(s.encoded_samples, 30u);
    EXPECT_GT(s.encoded_bytes, 0u);
    EXPECT_EQ(s.decoder_texture_frames, gpu ? 30u : 0u);

    ASSERT_EQ(frames.size(), 30u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const GpuFrame& f = frames[i].frame;
        EXPECT_EQ(frames[i].capture_time, prepared[i]) << i;
        EXPECT_EQ(f.time, static_cast<std::int64_t>(i * 10'000'000 / 30)) << i;
        EXPECT_EQ(f.width, 320u);
        EXPECT_EQ(f.height, 180u);
        EXPECT_EQ(f.texture->desc().format, TextureFormat::bgra8);
        EXPECT_TRUE(f.texture->desc().shared);
        EXPECT_FALSE(f.keep_alive);
        EXPECT_GT(s.latency_ms[i], 0.0) << i;
    }
    // The picture survived the trip: block of picture 0 (x 0..21, y 60..81) and the bars.
    EXPECT_TRUE(near(bgra_at(frames[0].frame, 10, 70), {80, 160, 220, 255}, 24));
    EXPECT_TRUE(near(bgra_at(frames[0].frame, 96, 10), {255, 255, 255, 255}, 24));
    EXPECT_TRUE(near(bgra_at(frames[0].frame, 300, 170), {255, 0, 0, 255}, 24));

    EXPECT_TRUE(pipeline.drain().empty());
    EXPECT_TRUE(pipeline.poll().empty());
    try {
        pipeline.step();
        ADD_FAILURE() << "stepped after drain";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Cannot step a drained local pipeline");
    }
    EXPECT_EQ(s.captured_frames, 30u);
}

INSTANTIATE_TEST_SUITE_P(Backends, LocalPipelinePaths, ::testing::Values(kLocalPipelineGpu, kLocalPipelineSoftware),
                         [](const auto& info) { return info.param == kLocalPipelineGpu ? "Gpu" : "Software"; });

}  // namespace
}  // namespace remote::media
