#pragma once
// Waits for started programs that nobody else waits for, so that a program
// the host started on a viewer's request never stays behind as a zombie.
// One background thread per process watches a pidfd per child and collects
// the child's exit status as soon as it ends.

#include <sys/types.h>

#include <mutex>
#include <thread>
#include <vector>

namespace remote::lan {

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

}  // namespace remote::lan
