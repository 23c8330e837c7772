#include "remote/common/process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>

#include "remote/common/errors.hpp"

extern char** environ;

namespace remote {

namespace {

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

int open_pidfd(pid_t pid) noexcept {
#ifdef SYS_pidfd_open
    // pidfd_open sets close-on-exec itself.
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

SpawnOutcome spawn_process(const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (const int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
        return SpawnOutcome{remote::win32_status_from_errno(err), -1};
    }
    posix_spawnattr_t attributes;
    if (const int err = ::posix_spawnattr_init(&attributes); err != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return SpawnOutcome{remote::win32_status_from_errno(err), -1};
    }
    int err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts like a freshly logged-in program: nothing blocked,
    // nothing ignored, whatever this process does with its signals.
    sigset_t empty;
    sigset_t all;
    ::sigemptyset(&empty);
    ::sigfillset(&all);
    if (err == 0) err = ::posix_spawnattr_setsigmask(&attributes, &empty);
    if (err == 0) err = ::posix_spawnattr_setsigdefault(&attributes, &all);
    if (err == 0) err = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (err == 0) err = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return SpawnOutcome{remote::win32_status_from_errno(err), -1};
    return SpawnOutcome{remote::status::kSuccess, pid};
}

SpawnOutcome spawn_program(const std::string& path, const std::vector<std::string>& arguments) {
    // The reaper must be ready before a child exists that it has to collect.
    ChildReaper* reaper = nullptr;
    try {
        reaper = &ChildReaper::instance();
    } catch (const std::exception&) {
        return SpawnOutcome{remote::status::kInternalError, -1};
    }
    const SpawnOutcome outcome = spawn_process(path, arguments);
    if (outcome.result == remote::status::kSuccess) reaper->adopt(outcome.pid);
    return outcome;
}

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

}  // namespace remote
