// test-labels: unit
#include "remote/media/local_preview_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace remote::media {
namespace {

using namespace std::chrono_literals;

LocalPipelineOptions small_fixture() {
    LocalPipelineOptions options;
    options.backend = kLocalPipelineSoftware;
    options.fixture = true;
    options.width = 160;
    options.height = 90;
    options.fps = 60;
    return options;
}

TEST(LocalPreviewRun, EveryFrameReachesTheSinkAndTheRunDrains) {
    const LocalPipelineOptions options = small_fixture();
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

TEST(LocalPreviewRun, ProgressFollowsEveryProductivePassAndTheDrain) {
    LocalPipeline pipeline(small_fixture());
    std::vector<PreviewRunResult> progress;
    PreviewPacing pacing;
    // Ends once ten frames came out; the stop sees the time since the start.
    pacing.stop = [&](std::chrono::nanoseconds elapsed) {
        EXPECT_GE(elapsed.count(), 0);
        return !progress.empty() && progress.back().stats.decoded_frames >= 10;
    };
    pacing.progress = [&](const PreviewRunResult& p) { progress.push_back(p); };
    const PreviewRunResult run = run_paced_preview(pipeline, 60, pacing);

    ASSERT_GE(progress.size(), 2u);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].stats.captured_frames, progress[i - 1].stats.captured_frames);
        EXPECT_GE(progress[i].stats.decoded_frames, progress[i - 1].stats.decoded_frames);
        EXPECT_GE(progress[i].elapsed_ms, progress[i - 1].elapsed_ms);
    }
    // The last report is the drained run, the same the call returns.
    EXPECT_EQ(progress.back().stats.decoded_frames, run.stats.decoded_frames);
    EXPECT_EQ(progress.back().stats.decoded_frames, progress.back().stats.captured_frames);
    EXPECT_EQ(progress.back().elapsed_ms, run.elapsed_ms);
}

TEST(LocalPreviewRun, ARunStoppedBeforeItsFirstPassFails) {
    LocalPipeline pipeline(small_fixture());
    std::vector<PreviewRunResult> progress;
    PreviewPacing pacing;
    pacing.stop = [](std::chrono::nanoseconds) { return true; };
    pacing.progress = [&](const PreviewRunResult& p) { progress.push_back(p); };
    try {
        run_paced_preview(pipeline, 60, pacing);
        ADD_FAILURE() << "an empty run succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No frame completed the media pipeline");
    }
    // The drained, empty statistics were still reported.
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].stats.captured_frames, 0u);
    EXPECT_EQ(progress[0].stats.encoder, "libx264 software H.264 encoder");
}

}  // namespace
}  // namespace remote::media
