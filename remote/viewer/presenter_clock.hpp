#pragma once
// The clocks the texture presenter and the frame diagnostics read: the steady
// clock for ready times, intervals, rate windows and the report's time limit,
// and the wall clock for the report's UTC column. Tests give their own.

#include <chrono>
#include <cstdint>
#include <memory>

namespace remote::viewer {

class PresenterClock {
public:
    virtual ~PresenterClock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // System time in 100 ns units since 1970-01-01 UTC.
    virtual std::int64_t utc_100ns() = 0;
};

// std::chrono::steady_clock and std::chrono::system_clock.
std::shared_ptr<PresenterClock> system_presenter_clock();

// Nanoseconds of a steady time point since the clock's epoch.
inline std::int64_t steady_ns(std::chrono::steady_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace remote::viewer
