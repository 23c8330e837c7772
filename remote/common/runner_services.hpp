#pragma once
// What the media pipeline, the session engine and the viewer input collector
// call back into the runner shell for. The runner's session bridge provides
// the sinks; the monitor refresh rate is read from RandR.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "remote/common/input_event.hpp"

namespace remote::media {
struct GpuFrame;
}

namespace remote {

// One monitor of an X display: the RandR output that shows it.
struct MonitorHandle {
    std::string display_name;   // X display ("" for $DISPLAY)
    std::uint32_t output = 0;   // xcb_randr_output_t
};

// The monitor's current refresh rate in Hz (dot clock over the mode's total
// size, rounded), or 0 when it can't be read or is not above 1. Raises nothing.
std::uint32_t monitor_refresh_rate(const MonitorHandle& monitor) noexcept;

// LanBridge::present_frame: takes one decoded BGRA frame (moved in) and the
// steady-clock time its access unit went to the decoder. Called on the
// session thread once per frame, never concurrently with itself.
using DecodedFrameSink = std::function<void(media::GpuFrame frame, std::chrono::steady_clock::time_point decode_start)>;

// LanBridge::forward_input: queues one viewer input event for the session
// thread under the given control generation; throws when the engine refuses.
using InputForwarder = std::function<void(std::uint64_t control_generation, const RcInputEvent& event)>;

// LanBridge::input_granted: true only while the running viewer session has
// input control under exactly this control generation. Raises nothing.
using InputGrantCheck = std::function<bool(std::uint64_t control_generation)>;

// LanBridge::control_held: the control generation under which the running
// viewer session has input control now, none without. Any thread; raises
// nothing.
using InputControlHeld = std::function<std::optional<std::uint64_t>()>;

}  // namespace remote
