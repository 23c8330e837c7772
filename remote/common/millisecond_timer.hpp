#pragma once
// A CLOCK_MONOTONIC timerfd for the one-millisecond waits of polling loops.

namespace remote {

class MillisecondTimer {
public:
    // Throws std::runtime_error "Create high-resolution waitable timer failed (errno N)".
    MillisecondTimer();
    ~MillisecondTimer();
    MillisecondTimer(const MillisecondTimer&) = delete;
    MillisecondTimer& operator=(const MillisecondTimer&) = delete;

    // Arms the timer 1 ms ahead and blocks until it expires (a signal does not
    // end the wait). Throws std::runtime_error "Arm high-resolution waitable
    // timer failed (errno N)" or "Wait for high-resolution timer failed (errno N)".
    void wait_1ms();

private:
    int fd_;
};

}  // namespace remote
