#pragma once
// A paced run of the local preview pipeline: one step per frame interval,
// polls in between, a drain at the end, every returned frame handed to a
// sink. The preview bridge's worker runs it until it is asked to stop; the
// developer probe and the benchmark run it for a fixed time.

#include <chrono>
#include <cstdint>
#include <functional>

#include "remote/media/local_pipeline.hpp"

namespace remote::media {

struct PreviewRunResult {
    LocalPipelineStats stats;
    double elapsed_ms = 0;     // steady time from the start of the run
    double process_cpu_ms = 0; // process CPU time (user plus system) over the same span
};

struct PreviewPacing {
    // Asked before every pass with the steady time since the start; true ends
    // the run (the pipeline is drained). Required.
    std::function<bool(std::chrono::nanoseconds elapsed)> stop;
    // Gets the statistics so far after every pass that fed the pipeline or
    // took frames from it, and once more after the drain. May be empty.
    std::function<void(const PreviewRunResult& progress)> progress;
};

// Steps `pipeline` every 1 s / fps (a late step moves the next deadline to
// now), polls between steps and waits 1 ms on a monotonic timer after every
// pass, until `pacing.stop` says so; then drains it. Raises what the pipeline
// raises, std::runtime_error "No frame completed the media pipeline" when
// nothing was decoded, and "<step> failed (errno N)" when the timer or the
// CPU clock fails.
PreviewRunResult run_paced_preview(LocalPipeline& pipeline, std::uint32_t fps, const PreviewPacing& pacing,
                                   const TimedFrameSink& sink = {});

// run_paced_preview until `duration` has passed.
PreviewRunResult run_local_preview(LocalPipeline& pipeline, std::uint32_t fps, std::chrono::nanoseconds duration,
                                   const TimedFrameSink& sink = {});

}  // namespace remote::media
