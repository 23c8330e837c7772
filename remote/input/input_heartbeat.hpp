#pragma once
// Keeps the viewer's input heartbeat going out while its input is armed,
// whatever holds the thread that collects the input. The host ends control
// when it hears nothing of an armed viewer for 1.5 s; the collector's own
// heartbeat runs on the UI thread, which a window change (full screen, a
// resize, a window manager that answers slowly on a loaded machine) can hold
// longer than that.
//
// Every event of the collector passes through `send`, which tells whether
// input is armed: an event of a generation arms it, a release-all disarms
// it. While armed, the worker thread sends a heartbeat of that generation
// whenever nothing went out for `gap`. One lock orders both senders, so no
// heartbeat follows the release-all that disarmed it. The session drops a
// heartbeat of a generation the host no longer grants.
//
// Threads: `send` and the destructor from one thread (the UI thread); the
// sink is called on that thread and on the worker, never on both at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "remote/common/input_event.hpp"

namespace remote::input {

class InputHeartbeat {
public:
    using Sink = std::function<void(std::uint64_t control_generation, const RcInputEvent& event)>;

    // Twice the collector's heartbeat period: while the UI thread runs, its
    // own heartbeats come first and this sends nothing; held, the host still
    // hears from the viewer well within its 1.5 s.
    static constexpr std::chrono::milliseconds kGap{500};

    explicit InputHeartbeat(Sink sink, std::chrono::milliseconds gap = kGap);
    ~InputHeartbeat();
    InputHeartbeat(const InputHeartbeat&) = delete;
    InputHeartbeat& operator=(const InputHeartbeat&) = delete;

    // Passes one event of the collector on to the sink; a failure of the
    // sink reaches the caller.
    void send(std::uint64_t control_generation, const RcInputEvent& event);

    // The generation whose heartbeat is kept, none while disarmed. Any thread.
    std::optional<std::uint64_t> armed() const;
    // Heartbeats this keeper sent itself. Any thread.
    std::uint64_t sent() const;

private:
    void run(std::stop_token stop);

    const Sink sink_;
    const std::chrono::milliseconds gap_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::uint64_t> armed_;
    std::chrono::steady_clock::time_point last_sent_{};
    std::uint64_t sent_ = 0;
    std::jthread worker_;  // last: it stops before the members it uses go
};

}  // namespace remote::input
