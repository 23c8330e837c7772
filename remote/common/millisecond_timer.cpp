#include "remote/common/millisecond_timer.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "remote/common/errors.hpp"

namespace remote {

MillisecondTimer::MillisecondTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (fd_ < 0) throw_last_errno("Create high-resolution waitable timer");
}

MillisecondTimer::~MillisecondTimer() { ::close(fd_); }

void MillisecondTimer::wait_1ms() {
    itimerspec spec{};
    spec.it_value.tv_nsec = 1'000'000;
    if (::timerfd_settime(fd_, 0, &spec, nullptr) != 0) throw_last_errno("Arm high-resolution waitable timer");
    std::uint64_t expirations = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
        if (n == static_cast<ssize_t>(sizeof expirations)) return;
        if (n < 0 && errno == EINTR) continue;
        throw_last_errno("Wait for high-resolution timer");
    }
}

}  // namespace remote
