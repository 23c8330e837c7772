#include "remote/media/local_preview_run.hpp"

#include <time.h>

#include <stdexcept>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/common/millisecond_timer.hpp"

namespace remote::media {
namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_ms() {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) throw_last_errno("Read process CPU time");
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

PreviewRunResult run_paced_preview(LocalPipeline& pipeline, std::uint32_t fps, const PreviewPacing& pacing,
                                   const TimedFrameSink& sink) {
    if (fps == 0) throw std::invalid_argument("Unsupported preview FPS");
    const auto publish = [&](std::vector<TimedFrame> frames) {
        const bool any = !frames.empty();
        if (sink)
            for (auto& frame : frames) sink(std::move(frame));
        return any;
    };
    MillisecondTimer timer;
    const Clock::time_point start = Clock::now();
    const double cpu_start = process_cpu_ms();
    const auto measure = [&] {
        PreviewRunResult result;
        result.stats = pipeline.stats();
        result.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        result.process_cpu_ms = process_cpu_ms() - cpu_start;
        return result;
    };
    const std::chrono::nanoseconds interval{1'000'000'000LL / fps};
    Clock::time_point deadline = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (pacing.stop(now - start)) break;
        if (now < deadline) {
            if (!publish(pipeline.poll())) {
                timer.wait_1ms();
                continue;
            }
        } else {
            publish(pipeline.step());
            deadline += interval;
            if (deadline < now) deadline = now;
        }
        if (pacing.progress) pacing.progress(measure());
        timer.wait_1ms();
    }
    publish(pipeline.drain());
    PreviewRunResult result = measure();
    if (pacing.progress) pacing.progress(result);
    if (result.stats.decoded_frames == 0) throw std::runtime_error("No frame completed the media pipeline");
    return result;
}

PreviewRunResult run_local_preview(LocalPipeline& pipeline, std::uint32_t fps, std::chrono::nanoseconds duration,
                                   const TimedFrameSink& sink) {
    PreviewPacing pacing;
    pacing.stop = [duration](std::chrono::nanoseconds elapsed) { return elapsed >= duration; };
    return run_paced_preview(pipeline, fps, pacing, sink);
}

}  // namespace remote::media
