#include "remote/lan/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "remote/common/errors.hpp"

namespace remote::lan {

namespace {

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        // pidfd_open sets close-on-exec itself.
        return int(fd);
    }
#endif
    (void)pid;
    return -1;
}

// Collects `pid` if it has ended; true when it is gone (collected, or not
// our child any more).
bool collect(pid_t pid) noexcept {
    for (;;) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: already collected elsewhere
    }
}

}  // namespace

ChildReaper& ChildReaper::instance() {
    static ChildReaper reaper;
    return reaper;
}

ChildReaper::ChildReaper() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) remote::throw_last_errno("Create child reaper wake-up");
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChildReaper::~ChildReaper() {
    thread_.request_stop();
    wake();
    if (thread_.joinable()) thread_.join();
    // Children still running are left to the system once this process ends.
    for (const Child& c : children_) {
        if (c.pidfd >= 0) ::close(c.pidfd);
    }
    ::close(wake_fd_);
}

void ChildReaper::wake() noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ChildReaper::adopt(pid_t pid) {
    const int pidfd = open_pidfd(pid);
    {
        std::lock_guard lock(mutex_);
        children_.push_back(Child{pid, pidfd});
    }
    wake();
}

void ChildReaper::run(std::stop_token stop) {
    std::vector<pollfd> fds;
    std::vector<Child> watched;
    while (!stop.stop_requested()) {
        bool polled_children = false;
        {
            std::lock_guard lock(mutex_);
            // Collect whatever has ended, pidfd or not.
            for (auto it = children_.begin(); it != children_.end();) {
                if (collect(it->pid)) {
                    if (it->pidfd >= 0) ::close(it->pidfd);
                    it = children_.erase(it);
                } else {
                    polled_children = polled_children || it->pidfd < 0;
                    ++it;
                }
            }
            watched = children_;
        }
        fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
        for (const Child& c : watched) {
            if (c.pidfd >= 0) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
        }
        // Without pidfds the children are checked once a second.
        const int r = ::poll(fds.data(), fds.size(), polled_children ? 1000 : -1);
        if (r < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
    }
}

}  // namespace remote::lan
