// test-labels: unit
#include "remote/media/local_preview_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace remote::media {
namespace {

using namespace std::chrono_literals;

TEST(LocalPreviewRun, EveryFrameReachesTheSinkAndTheRunDrains) {
    LocalPipelineOptions options;
    options.backend = kLocalPipelineSoftware;
    options.fixture = true;
    options.width = 160;
    options.height = 90;
    options.fps = 60;
    LocalPipeline pipeline(options);
    std::vector<std::int64_t> times;
    const PreviewRunResult run =
        run_local_preview(pipeline, options.fps, 100ms, [&](TimedFrame frame) { times.push_back(frame.frame.time); });

    EXPECT_GT(run.stats.captured_frames, 0u);
    EXPECT_EQ(run.stats.decoded_frames, run.stats.captured_frames);
    EXPECT_EQ(run.stats.latency_ms.size(), run.stats.decoded_frames);
    EXPECT_EQ(pipeline.outstanding_captures(), 0u);
    ASSERT_EQ(times.size(), run.stats.decoded_frames);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], static_cast<std::int64_t>(i * 10'000'000 / 60));
    EXPECT_GE(run.elapsed_ms, 100.0);
    EXPECT_GE(run.process_cpu_ms, 0.0);
    EXPECT_TRUE(pipeline.drain().empty());
}

}  // namespace
}  // namespace remote::media
