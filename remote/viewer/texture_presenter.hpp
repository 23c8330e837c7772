#pragma once
// Shows decoded video frames in the app's window: every submitted BGRA or
// NV12 frame is read back (NV12 converted) into a pooled tight RGBA buffer,
// published, and announced to
// the toolkit's texture registrar, whose raster thread takes the published
// buffer through the texture's pixel-buffer callback. Keeps the statistics
// the bridges report and feeds the optional frame-diagnostics report.
//
// Locks: one state mutex per presenter; the raster thread's callback runs
// entirely under it; the frame diagnostics' mutex is taken after it, never
// before. The registrar is never called with the state mutex held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/viewer/frame_diagnostics.hpp"
#include "remote/viewer/latency_histogram.hpp"
#include "remote/viewer/presenter_clock.hpp"
#include "remote/viewer/published_frame.hpp"
#include "remote/viewer/rate_meter.hpp"
#include "toolkit/texture_registrar.hpp"

namespace remote::viewer {

struct PresenterStats {
    std::uint64_t published = 0;  // frames submitted since the last reset
    std::uint64_t consumed = 0;   // distinct published frames the UI took
    // Ready time to the UI's taking, once per distinct frame taken; the
    // bridges report its 95th percentile.
    LatencyHistogram callback_latency_ms;
    std::string error;     // last error of the presentation thread, the texture callback or focus_changed
    RateReading display;   // frames taken by the UI (snapshots only)
    RateReading source;    // frames submitted (snapshots only)
    std::uint64_t interpolated_consumed = 0;
    std::uint64_t interpolation_skipped = 0;
    double interpolation_work_ms = 0;
    std::uint32_t target_fps = 60;  // snapshots only
    std::uint64_t pixel_pool_reused = 0;
    std::uint64_t pixel_pool_allocated = 0;
    std::uint64_t pixel_pool_busy_misses = 0;
    std::uint32_t pixel_pool_capacity = 0;  // 8 once a frame was submitted
};

// Reads frames of the CPU picture layer into tight RGBA buffers. The layer's
// textures live in memory, so the readback swizzles (BGRA) or converts (NV12,
// a decoder's picture handed over without a BGRA step) straight from the
// frame's slice; no staging copy is needed. The buffer notes whether every
// alpha is 255, so that the UI need not paint what lies beneath it.
class PresentationReadback {
public:
    // "Presentation requires a complete BGRA frame" for a frame without
    // texture or of size 0; "Unsupported presentation surface" for a texture
    // that is not a single-sample single-mip BGRA or NV12 texture holding the
    // frame (NV12 of even width and height).
    static void read(const media::GpuFrame& frame, PublishedFrame& buffer);
};

struct TexturePresenterOptions {
    std::shared_ptr<PresenterClock> clock;  // null: the system clocks
    // Fence of the frame diagnostics' sample copies; null: copies finish at once.
    std::shared_ptr<media::GpuFence> diagnostics_fence;
    // Replaces the body of the presentation thread, which runs while
    // interpolation is on (tests that drive the pacing passes themselves).
    // It returns when stop is requested; an exception ends the thread, stores
    // its text as the presenter's error, switches interpolation off and
    // publishes the newest pending frame. Null: the paced presentation with
    // motion interpolation.
    std::function<void(std::stop_token)> pacing;
};

class TexturePresenter {
public:
    static constexpr std::size_t kPoolSize = 8;
    static constexpr std::size_t kPendingLimit = 4;

    struct State;

    // Registers the texture; "UI presentation texture registration failed"
    // when the registrar refuses it. The registrar must outlive the texture's
    // unregistration.
    explicit TexturePresenter(toolkit::TextureRegistrar& registrar, TexturePresenterOptions options = {});
    ~TexturePresenter();
    TexturePresenter(const TexturePresenter&) = delete;
    TexturePresenter& operator=(const TexturePresenter&) = delete;

    // One submitting thread at a time; never concurrently with reset. The
    // frame is BGRA, or NV12 as the session engine hands it over with frame
    // option 2.
    void submit(media::GpuFrame frame, std::chrono::steady_clock::time_point ready);
    void configure(bool interpolation, std::uint32_t target_fps);
    // Starts a new presenter session; a non-empty metrics path opens the frame
    // diagnostics when they are switched on.
    void reset(const std::string& metrics_path);
    PresenterStats stats();
    // Stops presentation and unregisters the texture; the completion runs once
    // the toolkit no longer uses it (at once when nothing is registered). An
    // empty completion is refused with std::bad_function_call.
    void unregister(std::function<void()> completion);
    void focus_changed(bool gained);

    // The registered texture's id; -1 once unregistered.
    std::int64_t texture_id() const noexcept { return texture_id_; }

private:
    friend struct TexturePresenterTestAccess;

    static const toolkit::PixelBuffer* copy_pixel_buffer(State& state);
    void start_presentation();
    void stop_presentation();
    void run(std::stop_token stop);

    // The paced presentation: one pass per tick of the target rate while a
    // fresh frame is pending.
    void pace(std::stop_token stop);
    // With the state mutex held in `lock`: waits until the newest pending
    // frame is less than 150 ms old or a stop is requested; whether a fresh
    // frame is pending.
    bool wait_for_fresh_frame(std::unique_lock<std::mutex>& lock, std::stop_token stop);
    // With the state mutex held in `lock`: waits until the presenter's steady
    // clock reaches `deadline` (steady ns) or a stop is requested.
    void sleep_until(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::int64_t deadline);
    // One pacing pass at steady time `now`: publishes the newest frame, or a
    // frame synthesized for the presentation time, when one is due.
    void publish(std::int64_t now);
    std::int64_t steady_now() const;

    std::shared_ptr<State> state_;
    toolkit::TextureRegistrar& registrar_;
    std::int64_t texture_id_ = -1;
    std::function<void(std::stop_token)> pacing_;
    // Cleared by the presentation thread when its body has ended: a joinable
    // thread that no longer runs (it ended on an error) is joined before
    // another is started.
    std::atomic<bool> presentation_running_{false};
    std::jthread presentation_;
};

// The release callback handed to the toolkit with each pixel buffer: drops the
// reference the descriptor's holder keeps. Any thread.
void release_pixel_buffer(void* holder);

}  // namespace remote::viewer
