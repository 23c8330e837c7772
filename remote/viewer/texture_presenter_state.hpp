#pragma once
// What a texture presenter shares between its callers, the toolkit's raster
// thread and its presentation thread. Internal to the presenter.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "remote/viewer/motion_interpolator.hpp"
#include "remote/viewer/pixel_stock.hpp"
#include "remote/viewer/texture_presenter.hpp"

namespace remote::viewer {

struct TexturePresenter::State {
    using Published = PublishedFrame;

    State(std::shared_ptr<PresenterClock> clock_in, std::shared_ptr<media::GpuFence> diagnostics_fence_in)
        : clock(std::move(clock_in)), diagnostics_fence(std::move(diagnostics_fence_in)) {}

    // Filled and returned by the pixel-buffer callback; rewritten only by
    // the next callback on the raster thread.
    toolkit::PixelBuffer descriptor;

    std::mutex mutex;  // guards everything below except the pool, its cursor and the clock
    // Wakes the presentation thread after a submit or a settings change; it
    // waits with `mutex` as its lock.
    std::condition_variable_any wake;

    std::shared_ptr<Published> published;  // what the UI gets at its next callback
    // Submitting thread only (reset clears them while nothing submits).
    std::vector<std::shared_ptr<Published>> pool;
    std::size_t pool_cursor = 0;
    // The pool's later buffers, made while its first frames arrive.
    PixelStock stock;
    std::deque<std::shared_ptr<Published>> pending;  // newest last, at most kPendingLimit

    // Made by the presentation thread when it first synthesizes; only that
    // thread uses it, and configure and reset destroy it after joining it.
    std::unique_ptr<MotionInterpolator> interpolator;
    // Ids of the source pair last loaded into the motion interpolator.
    std::uint64_t prepared_first = 0;
    std::uint64_t prepared_second = 0;
    std::uint64_t epoch = 0;  // bumped on every discontinuity of settings or pending frames
    double source_interval_ms = 16.667;
    std::int64_t hold_off_until = 0;       // steady ns; interpolation suspended before it
    std::int64_t last_published_time = 0;  // steady ns
    std::uint32_t target_fps = 60;
    bool interpolation = false;
    std::uint64_t last_id = 0;

    PresenterStats stats;
    RateMeter display_meter;  // frames the UI took
    RateMeter source_meter;   // frames submitted
    std::uint64_t last_consumed_id = 0;
    std::int64_t last_consumed_time = 0;

    toolkit::PixelBufferTexture record;  // must outlive the registration
    std::unique_ptr<FrameDiagnostics> diagnostics;

    const std::shared_ptr<PresenterClock> clock;
    const std::shared_ptr<media::GpuFence> diagnostics_fence;
};

}  // namespace remote::viewer
