#pragma once
// A paced run of the local preview pipeline, as the preview worker drives it:
// one step per frame interval, polls in between, a drain at the end, every
// returned frame handed to a sink. For the developer probe and the benchmark.

#include <chrono>
#include <cstdint>

#include "remote/media/local_pipeline.hpp"

namespace remote::media {

struct PreviewRunResult {
    LocalPipelineStats stats;
    double elapsed_ms = 0;     // steady time from the start to the end of the drain
    double process_cpu_ms = 0; // process CPU time (user plus system) over the same span
};

// Steps `pipeline` every 1 s / fps (a late step moves the next deadline to
// now), polls between steps and sleeps 1 ms when nothing came out, until
// `duration` has passed; then drains it. Raises what the pipeline raises,
// std::runtime_error "No frame completed the media pipeline" when nothing was
// decoded, and "<step> failed (errno N)" when the timer or the CPU clock fails.
PreviewRunResult run_local_preview(LocalPipeline& pipeline, std::uint32_t fps, std::chrono::nanoseconds duration,
                                   const TimedFrameSink& sink = {});

}  // namespace remote::media
