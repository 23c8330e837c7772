#pragma once
// Starting programs and waiting for them: a direct start without a shell
// (posix_spawn, every descriptor from 3 up closed in the child), pidfds, and
// the background reaper for started programs that nobody else waits for.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remote {

// pidfd_open(pid, 0): a close-on-exec pidfd, or -1 with errno set (ESRCH for
// a process that is gone, ENOSYS on a kernel without pidfds).
int open_pidfd(pid_t pid) noexcept;

struct SpawnOutcome {
    std::uint32_t result = 0;  // 0 or a Win32-style status mapped from errno
    pid_t pid = -1;            // the child, when started
};

// Starts `path` directly (no PATH search, no shell) with argv[0] = path and
// then `arguments`, the caller's environment and working directory, the
// default signal dispositions and an empty signal mask; every descriptor from
// 3 up is closed in the child. The caller waits for the child (or hands it to
// `ChildReaper`).
SpawnOutcome spawn_process(const std::string& path, const std::vector<std::string>& arguments);

// spawn_process, with the child reaped in the background once it exits, so it
// never stays a zombie.
SpawnOutcome spawn_program(const std::string& path, const std::vector<std::string>& arguments);

// Waits for started programs that nobody else waits for, so that a program
// this process started never stays behind as a zombie. One background thread
// per process watches a pidfd per child and collects the child's exit status
// as soon as it ends.
class ChildReaper {
public:
    // The process-wide reaper; its thread starts on first use.
    static ChildReaper& instance();

    // Takes over waiting for `pid`, a child of this process.
    void adopt(pid_t pid);

    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    ~ChildReaper();

private:
    ChildReaper();
    void run(std::stop_token stop);
    void wake() noexcept;

    struct Child {
        pid_t pid;
        int pidfd;  // -1 when the kernel has no pidfds: polled instead
    };

    int wake_fd_ = -1;  // eventfd
    std::mutex mutex_;
    std::vector<Child> children_;
    std::jthread thread_;
};

}  // namespace remote
