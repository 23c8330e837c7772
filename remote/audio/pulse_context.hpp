#pragma once
// A connection to the sound server driven by a non-threaded pa_mainloop that
// the owning thread runs. Everything here is used by that one thread only;
// other threads may only call pa_mainloop_wakeup on the loop.

#include <pulse/pulseaudio.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace remote::audio {

// Owns a pa_mainloop.
class PulseMainloop {
public:
    PulseMainloop();  // throws std::runtime_error "Audio main loop failed" when out of memory
    ~PulseMainloop();
    PulseMainloop(const PulseMainloop&) = delete;
    PulseMainloop& operator=(const PulseMainloop&) = delete;

    pa_mainloop* get() const noexcept { return loop_; }
    pa_mainloop_api* api() const noexcept { return pa_mainloop_get_api(loop_); }

    // Polls once for at most `timeout_us` (-1: until something happens or
    // wakeup) and dispatches what became ready.
    void pump(int timeout_us) noexcept;

    // Wakes a pump running on another thread, or makes the next one return
    // at once. Thread-safe. Callers change the state the loop's owner checks
    // before waking it.
    void wakeup() noexcept;

private:
    static int poll_once(pollfd* fds, unsigned long count, int timeout_ms, void* self);

    pa_mainloop* loop_;
    // Set by wakeup: the loop clears its wake-up pipe before polling, so a
    // wake-up that lands just before that would otherwise be lost.
    std::atomic<bool> woken_{false};
};

// Limit for one exchange with the server (connecting, one query, starting a stream).
inline constexpr std::chrono::milliseconds kPulseCallLimit{5000};

class PulseContext {
public:
    // Connects to the server (PULSE_SERVER or the session's default, never
    // spawning one) and waits until the context is ready. Throws DeviceError
    // for `step` with the server's error number.
    PulseContext(PulseMainloop& loop, std::string_view step);
    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    pa_context* get() const noexcept { return context_; }
    PulseMainloop& loop() const noexcept { return loop_; }
    bool ready() const noexcept { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    // The context's last error number, or PA_ERR_UNKNOWN when it has none.
    int error() const noexcept;

    // Runs the loop until `done` holds, the context fails or the call limit
    // passes. Throws DeviceError(step, ...) in the last two cases.
    void run_until(const std::function<bool()>& done, std::string_view step);

    // Waits for an operation (null: the call failed) and releases it. Throws
    // DeviceError(step, ...) when it did not complete.
    void complete(pa_operation* operation, std::string_view step);

private:
    PulseMainloop& loop_;
    pa_context* context_ = nullptr;
};

// A sink as the server describes it.
struct SinkDescription {
    std::string name;
    std::string description;
    std::string monitor_source;
};

// The sink of that name, or none when the server has no such sink. Throws
// DeviceError(step, ...) for other failures.
std::optional<SinkDescription> find_sink(PulseContext& context, const std::string& name, std::string_view step);

// True when the server has a source of that name.
bool source_exists(PulseContext& context, const std::string& name, std::string_view step);

// The server's default sink name; empty when it has none.
std::string default_sink_name(PulseContext& context, std::string_view step);

}  // namespace remote::audio
