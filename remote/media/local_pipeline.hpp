#pragma once
// The preview's whole video path on one PC: the primary display (or a
// synthetic moving picture) is converted to NV12 at the requested size,
// encoded to H.264, decoded again and handed back as shareable BGRA textures
// with the time its source picture was captured. Two interchangeable paths:
// the device path uses the session's own parts (desktop duplication, the
// device colour converter and the local codec pipeline), the software path
// a CPU desktop capture, the CPU conversions and the software codec. In this
// build both paths run on the CPU; the statistics name what really runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "remote/media/cpu_frame.hpp"
#include "remote/media/gpu_frame.hpp"

namespace remote::media {

inline constexpr std::uint32_t kLocalPipelineSoftware = 0;
inline constexpr std::uint32_t kLocalPipelineGpu = 1;

struct LocalPipelineOptions {
    std::uint32_t backend = kLocalPipelineGpu;  // 1 device path; any other value the software path
    bool fixture = false;                       // synthetic pictures instead of the desktop
    std::uint32_t width = 1280;                 // even, 48..2560
    std::uint32_t height = 720;                 // even, 48..1440
    std::uint32_t fps = 30;                     // 1..60
    std::uint32_t bitrate = 4'000'000;          // bit/s, not 0
};

// A BGRA frame on a shareable texture and the monotonic time its source
// picture was captured (or the synthetic picture prepared).
struct TimedFrame {
    GpuFrame frame;
    std::chrono::steady_clock::time_point capture_time;
};

struct LocalPipelineStats {
    std::uint64_t captured_frames = 0;  // also the index of the next synthetic picture
    std::uint64_t encoded_samples = 0;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t decoded_frames = 0;          // frames returned by step, poll and drain
    std::uint64_t decoder_texture_frames = 0;  // frames of the device decoder; 0 on the software path
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string adapter;  // UTF-8
    std::string encoder;
    std::string decoder;
    std::vector<double> capture_call_ms;  // per capture call that returned a picture; 0 per synthetic picture
    std::vector<double> latency_ms;       // capture to completed BGRA texture, one per returned frame
};

// Where the pipeline reads its time and finds its display. Tests inject a
// clock and a private X server.
struct LocalPipelineEnvironment {
    std::function<std::chrono::steady_clock::time_point()> clock;  // null: steady clock
    std::string x_display;  // "" for $DISPLAY; unused with synthetic pictures
};

// Synthetic picture number `n` for a w x h stream at `fps`: vertical bars
// (black, white, red, green, blue) with a block of (220, 160, 80) that moves
// 8 pixels a picture; its time is n * 10000000 / fps in 100 ns. Tight BGRA.
CpuFrame make_fixture_frame(std::uint32_t width, std::uint32_t height, std::uint64_t n, std::uint32_t fps);

// The sample at fraction `q` of the sorted samples: index ceil(q * n) - 1;
// 0 for no samples.
double sample_percentile(std::span<const double> samples, double q);

class LocalPipeline {
public:
    // Builds the pipeline on the calling thread. Options outside their limits
    // raise std::invalid_argument "Local pipeline requires even dimensions
    // 48..2560 x 48..1440, fps 1..60 and a positive bitrate"; device, capture
    // and codec failures raise what those parts raise.
    explicit LocalPipeline(const LocalPipelineOptions& options, LocalPipelineEnvironment environment = {});
    ~LocalPipeline();
    LocalPipeline(LocalPipeline&&) noexcept;
    LocalPipeline& operator=(LocalPipeline&&) noexcept;
    LocalPipeline(const LocalPipeline&) = delete;
    LocalPipeline& operator=(const LocalPipeline&) = delete;

    // Captures or synthesises one picture, pushes it through and returns the
    // frames that became ready. Capture waits at most 10 ms; on the software
    // path a capture time-out returns nothing. std::logic_error "Cannot step
    // a drained local pipeline"; std::runtime_error "Capture produced a
    // duplicate outstanding timestamp" or "Decoder changed or duplicated an
    // input timestamp".
    std::vector<TimedFrame> step();
    // Device path: frames that became ready without new input. Empty on the
    // software path and after drain.
    std::vector<TimedFrame> poll();
    // Ends the streams and returns the rest; later calls return nothing.
    // std::runtime_error "Local pipeline drain lost submitted frames" when a
    // captured picture never came back.
    std::vector<TimedFrame> drain();

    // Valid until the next call.
    const LocalPipelineStats& stats() const noexcept;
    // Captures fed in whose frame has not come back yet.
    std::size_t outstanding_captures() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Hands each returned frame on (to the presenter), in order.
using TimedFrameSink = std::function<void(TimedFrame frame)>;

}  // namespace remote::media
