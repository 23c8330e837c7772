#pragma once
// Keeps the viewer's input heartbeat going out while the viewer holds control
// and nothing of its input is down on the host, whatever holds the thread
// that collects the input. The host ends control, and lets go of every key
// and button of the viewer, when it hears nothing of it for 1.5 s; the
// collector's own heartbeat runs on the UI thread, which a window change
// (full screen, a resize, a window manager that answers slowly on a loaded
// machine) can hold longer than that.
//
// The worker stands in for the collector only while no key or button that
// the collector pressed is down: with one down, the host hears nothing but
// the collector itself, and a held collector thread has the host let go
// within 1.5 s of that thread's last sign of life. While the viewer's input
// is paused (the collector's release-all let go of everything) the worker
// keeps the heartbeat going for as long as the viewer holds control, which
// also keeps the host's screen saver from taking its desktop away.
//
// Every event of the collector passes through `send`, which keeps count of
// what is down. One lock orders both senders, so no heartbeat of the worker
// follows a press that the collector sent. The session drops a heartbeat of
// a generation the host no longer grants.
//
// Threads: `send` and the destructor from one thread (the UI thread); the
// sink is called on that thread and on the worker, never on both at once;
// `held` is called on the worker.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "remote/common/input_event.hpp"

namespace remote::input {

class InputHeartbeat {
public:
    using Sink = std::function<void(std::uint64_t control_generation, const RcInputEvent& event)>;
    // The control generation the viewer holds now, none without control.
    // Called on the worker; raises nothing.
    using Held = std::function<std::optional<std::uint64_t>()>;

    // Twice the collector's heartbeat period: while the UI thread runs, its
    // own heartbeats come first and this sends nothing; held, the host still
    // hears from the viewer well within its 1.5 s.
    static constexpr std::chrono::milliseconds kGap{500};

    InputHeartbeat(Sink sink, Held held, std::chrono::milliseconds gap = kGap);
    ~InputHeartbeat();
    InputHeartbeat(const InputHeartbeat&) = delete;
    InputHeartbeat& operator=(const InputHeartbeat&) = delete;

    // Passes one event of the collector on to the sink; a failure of the
    // sink reaches the caller.
    void send(std::uint64_t control_generation, const RcInputEvent& event);

    // Keys and buttons the collector pressed and has not let go. Any thread.
    std::size_t down() const;
    // Heartbeats this keeper sent itself. Any thread.
    std::uint64_t sent() const;

private:
    void run(std::stop_token stop);

    const Sink sink_;
    const Held held_;
    const std::chrono::milliseconds gap_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t generation_ = 0;  // of the collector's last event
    // Of that generation: keys by scan code (with 0x100 for the extended
    // ones), buttons as 0x1000 plus their number.
    std::set<std::uint32_t> down_;
    std::chrono::steady_clock::time_point last_sent_{};
    std::uint64_t sent_ = 0;
    std::jthread worker_;  // last: it stops before the members it uses go
};

}  // namespace remote::input
