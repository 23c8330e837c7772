#pragma once
// The optional per-frame CSV report written next to a viewer session's metrics
// report: sampled statistics of the decoded pixels (black pixels, alpha
// range), when the UI's texture callback ran and whether it found a frame,
// and focus changes. No picture content is saved. At most ten minutes are
// written per session.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/viewer/presenter_clock.hpp"

namespace remote::viewer {

// True only when ZERAV_FRAME_DIAGNOSTICS is set to exactly "1".
bool frame_diagnostics_enabled();

// The report's file name: the metrics path followed by ".frames.csv".
std::string frame_diagnostics_path(const std::string& metrics_path);

class FrameDiagnostics {
public:
    static constexpr int kSlots = 3;

    // Creates or truncates the report (0600) and writes the header and the
    // "start_no_pixels_saved" row; "Cannot open receiver frame diagnostic
    // report" when it cannot. Sample copies are recorded against
    // `copy_fence` (null: copies finish at once) and read only once the
    // fence says they finished.
    FrameDiagnostics(const std::string& metrics_path, std::shared_ptr<PresenterClock> clock,
                     std::shared_ptr<media::GpuFence> copy_fence = nullptr);
    ~FrameDiagnostics();
    FrameDiagnostics(const FrameDiagnostics&) = delete;
    FrameDiagnostics& operator=(const FrameDiagnostics&) = delete;

    // One event row. Any thread; "Receiver diagnostic report write failed"
    // when the file can no longer be written.
    void event(std::string_view name, std::uint64_t value);

    // Submitting thread, before the frame's readback: writes the rows of
    // finished samples, then copies this frame (BGRA, or NV12 converted to
    // BGRA) into a free slot, or writes "sample_skipped_busy" with the
    // sequence when all slots are busy.
    void sample(const media::GpuFrame& frame, std::uint64_t sequence);

    // Submitting thread: writes a frame row for every slot whose copy finished.
    void collect();

    // False once the report is closed. At the first check ten minutes after
    // opening, writes the limit row, closes the report and returns false.
    bool within_limit();

private:
    struct Slot {
        std::shared_ptr<media::GpuTexture> staging;
        std::uint64_t source_device = 0;  // device of the frames copied into `staging`
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint64_t sequence = 0;
        std::int64_t media_time = 0;  // 100 ns
        std::int64_t utc_ms = 0;
        std::int64_t copy_ns = 0;  // steady
        bool busy = false;
    };

    // The caller holds mutex_.
    bool within_limit_locked();
    void write_event_locked(std::string_view name, std::uint64_t value);
    void check_stream_locked();
    std::int64_t utc_ms();

    std::shared_ptr<PresenterClock> clock_;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;  // null once closed
    std::int64_t start_ns_ = 0;
    std::int64_t last_flush_ns_ = 0;
    media::GpuDevice device_;  // makes the slots' staging textures; its fence tells when a copy is done
    Slot slots_[kSlots];       // submitting thread only
};

}  // namespace remote::viewer
