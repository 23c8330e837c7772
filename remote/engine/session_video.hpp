#pragma once
// The video state one session thread keeps besides the current encoder or
// decoder: the host's capture pipeline with its pacing and the pipeline a
// quality change prepares, and the viewer's RTP order and media-time base.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "remote/lan/quality_format.hpp"
#include "remote/media/desktop_duplicator.hpp"
#include "remote/media/dxva_h264_decoder.hpp"
#include "remote/media/gpu_color_converter.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/hardware_h264_encoder.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::engine {

using remote::lan::QualityFormat;
using remote::lan::rtp_timestamp_before;

// When the host may capture. Capture follows the screen's changes but never
// exceeds the session's rate: each capture books one interval on a schedule,
// and a capture is allowed up to half an interval before its scheduled time.
// The interval is booked after the later of the scheduled time and half an
// interval before the capture, so a late capture (a pass held up, or the
// first change after a still screen) keeps half an interval of credit and
// never pushes the schedule behind the screen's own phase for good. A screen
// that changes at the rate itself is thus taken on the first pass after each
// change, whatever its phase and also after a held-up pass. Any stretch of
// time T holds at most T x fps + 2 captures; after a still screen a second
// change right after the first is taken at once, the third one interval
// after the first.
//
// Only a capture of a change books an interval. A picture taken at no phase
// of the screen's own (the first one of a new capture, or the last one
// encoded again for a key frame) books nothing: booked, it would hold every
// later change of a screen that changes at the rate back by up to an interval
// for as long as the schedule stays in that phase, which is the whole session.
class CapturePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit CapturePacer(std::chrono::nanoseconds interval = std::chrono::nanoseconds(16'666'666),
                          Clock::time_point start = {})
        : interval_(interval), scheduled_(start) {}

    bool due(Clock::time_point now) const noexcept { return now + interval_ / 2 >= scheduled_; }
    // A picture was captured at `now`: a change, unless it is the first one
    // of a new capture.
    void taken(Clock::time_point now) noexcept {
        if (std::exchange(opened_, false)) return;
        scheduled_ = std::max(scheduled_, now - interval_ / 2) + interval_;
    }
    // A new capture starts: its first picture comes at once, changed or not.
    void capture_opened() noexcept { opened_ = true; }
    // A new rate from now on; the next capture is allowed at once.
    void reset(std::chrono::nanoseconds interval, Clock::time_point now) noexcept {
        interval_ = interval;
        scheduled_ = now;
    }
    std::chrono::nanoseconds interval() const noexcept { return interval_; }

private:
    std::chrono::nanoseconds interval_;
    Clock::time_point scheduled_;
    bool opened_ = false;
};

// The capture interval of a frame rate (1e9 / fps ns; a rate of 0 counts as 1).
std::chrono::nanoseconds capture_interval(std::uint32_t fps) noexcept;

// Media time in 100 ns units of an RTP timestamp (90 kHz) counted from
// `base`, across the 32-bit wrap.
constexpr std::int64_t rtp_media_time(std::uint32_t base, std::uint32_t timestamp) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamp - base) * 10'000'000 / 90'000);
}

// The duration in 100 ns units of one frame at `fps` (integer division; 0 fps
// counts as 1).
constexpr std::int64_t frame_duration(std::uint32_t fps) noexcept {
    return 10'000'000 / static_cast<std::int64_t>(fps == 0 ? 1 : fps);
}

// The viewer's order of received frames. A quality change sets a boundary:
// frames before it (in wrap-around order) belong to the old stream and are
// dropped; each accepted frame moves it on. Media times count from the first
// accepted frame of each stream.
class ReceivedVideoOrder {
public:
    // Whether a frame with this timestamp belongs before the boundary.
    bool stale(std::uint32_t timestamp) const noexcept {
        return boundary_ && rtp_timestamp_before(timestamp, *boundary_);
    }
    // Accepts a frame and returns its media time.
    std::int64_t accept(std::uint32_t timestamp) noexcept {
        if (boundary_) boundary_ = timestamp;
        if (!base_) base_ = timestamp;
        return rtp_media_time(*base_, timestamp);
    }
    // The new stream starts at `boundary`.
    void activate(std::uint32_t boundary) noexcept {
        boundary_ = boundary;
        base_.reset();
    }
    std::optional<std::uint32_t> boundary() const noexcept { return boundary_; }

private:
    std::optional<std::uint32_t> boundary_;
    std::optional<std::uint32_t> base_;
};

// What a picture's job at the video worker did.
struct VideoResult {
    bool captured = false;   // a new picture was taken
    bool reencoded = false;  // else the last picture went to the encoder again
    std::int64_t time = 0;   // the media time of the picture taken
    std::vector<media::EncodedPacket> packets;
};

// Takes, converts and encodes one picture at a time beside the session
// thread: on a starved core that takes hundreds of milliseconds, which the
// session thread spends at its queue instead. The job uses the duplicator
// (and its capture buffer), the converter and the encoder, so the session
// thread leaves all three alone while busy() (wait() first where it must
// touch them).
// Threads: the session thread calls every operation; the job runs on the
// worker's own thread (started with the first job, so it inherits the session
// thread's CPU affinity), which calls `done` when a job ends.
class VideoWorker {
public:
    using Job = std::function<VideoResult()>;
    VideoWorker() = default;
    // Waits for a job under way.
    ~VideoWorker();
    VideoWorker(const VideoWorker&) = delete;
    VideoWorker& operator=(const VideoWorker&) = delete;

    // `done` is called on the worker's thread after each job.
    void set_done(std::function<void()> done) { done_ = std::move(done); }
    // A job was started and its result not yet taken.
    bool busy() const noexcept { return busy_; }
    // Starts `job`; the worker is not busy().
    void start(Job job);
    // The result of a job that ended (its exception rethrown), which makes
    // the worker idle; nothing while the job runs or without one.
    std::optional<VideoResult> take();
    // Waits until a job under way ended; its result stays to be taken.
    void wait();

private:
    void run(std::stop_token stop);

    std::function<void()> done_;
    bool busy_ = false;  // session thread only
    std::mutex mutex_;
    std::condition_variable_any cv_;
    Job job_;  // the job to run, until the worker takes it
    bool ended_ = false;
    VideoResult result_;
    std::exception_ptr error_;
    std::jthread thread_;  // last: stopped and joined first
};

// Host video objects besides the current device and encoder. Members are
// destroyed in reverse order: the prepared device outlives the prepared
// objects that borrow it.
struct HostVideo {
    std::unique_ptr<media::GpuDevice> prepared_gpu;  // only when the monitor changes
    std::unique_ptr<media::DesktopDuplicator> prepared_duplicator;
    std::optional<media::DisplayOutput> prepared_output;
    std::unique_ptr<media::HardwareH264Encoder> prepared_encoder;
    std::unique_ptr<media::GpuColorConverter> prepared_converter;
    QualityFormat prepared;
    std::uint32_t pending_monitor = 0;
    bool monitor_switch = false;  // while set, received input is not applied

    // The current capture; both borrow the session's current GPU device.
    std::optional<media::DisplayOutput> output;
    std::unique_ptr<media::DesktopDuplicator> duplicator;
    std::unique_ptr<media::GpuColorConverter> converter;

    CapturePacer pacer;
    // The last captured picture stays in the duplicator's capture buffer;
    // here are its media time and the steady time of its capture.
    std::optional<std::int64_t> last_time;
    std::chrono::steady_clock::time_point last_capture{};
    bool reencode = false;
    std::int64_t time_offset = 0;  // 100 ns, added to every captured frame
    // While a change would be captured at once: the duplicator's X descriptor,
    // which ends the pass's tick wait when the server tells something; else -1.
    int wake_fd = -1;
    // A key frame asked for while the worker was busy: asked of the encoder
    // before the next job.
    bool keyframe_pending = false;
    // The job under way at the worker: when it began (steady time, and the
    // session clock's), and whether it may encode the last picture again.
    std::chrono::steady_clock::time_point job_began{};
    std::chrono::steady_clock::time_point job_now{};
    bool job_reencode = false;
    // The last take found no change (and read the X connection empty).
    bool read_empty = false;
    // Last: a job under way ends before the converter and the capture go.
    VideoWorker worker;
};

// Viewer video state besides the current decoding pipeline.
struct ViewerVideo {
    std::unique_ptr<media::DxvaH264Decoder> prepared_decoder;
    std::unique_ptr<media::GpuColorConverter> prepared_converter;
    QualityFormat prepared;
    bool awaiting_keyframe = true;
    std::chrono::steady_clock::time_point next_keyframe_request{};
    ReceivedVideoOrder order;
    bool activation_pending = false;
};

}  // namespace remote::engine
