#pragma once
// Time for the app's services: the clocks and the timers they start. No
// service makes a QTimer itself; each takes a Clock, so tests drive time by
// hand (app/testing/test_support.hpp has a fake clock).

#include <chrono>
#include <functional>
#include <memory>

#include "app/core/task.hpp"

namespace app {

// A started timer; destroying it stops it. A callback may destroy its own
// timer.
class Timer {
public:
    virtual ~Timer() = default;
};

class Clock {
public:
    using Duration = std::chrono::milliseconds;
    using Callback = std::function<void()>;

    virtual ~Clock() = default;

    virtual std::chrono::steady_clock::time_point steadyNow() const = 0;
    // Wall time (UTC).
    virtual std::chrono::system_clock::time_point utcNow() const = 0;

    // Calls `fire` once after `delay`, from the event loop.
    virtual std::unique_ptr<Timer> singleShot(Duration delay, Callback fire) = 0;
    // Calls `tick` every `period`, from the event loop, until destroyed.
    virtual std::unique_ptr<Timer> periodic(Duration period, Callback tick) = 0;

    // The real clocks, with QTimer.
    static Clock& system();
};

// Completes after `wait` on `clock`.
Task<void> delay(Clock& clock, Clock::Duration wait);

// Milliseconds since 1970 of a wall time.
std::int64_t millisecondsSinceEpoch(std::chrono::system_clock::time_point time);

}  // namespace app
