// The ordered exit in child processes: an exit() while armed runs the stop
// before any exit handler registered earlier and ends with exit's status; a
// stop that never ends is cut off at its limit; an exit() on another thread
// ends at once without the stop; disarmed, exit() is ordinary.
#include "runner/ordered_exit.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

int g_trace = -1;

void trace(const char* text) { (void)!::write(g_trace, text, std::char_traits<char>::length(text)); }

// An exit handler registered before the hook, as a static's destructor is.
void earlier_handler() { trace("[earlier handler]"); }

struct ChildEnd {
    int status = -1;  // exit status, -1 when it did not exit
    std::string trace;
};

// Runs `body` in a child whose trace goes to a pipe; the child never returns
// into the test.
ChildEnd run_child(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        g_trace = fds[1];
        std::atexit(earlier_handler);
        runner::install_ordered_exit();
        body();
        ::_exit(99);
    }
    ::close(fds[1]);
    ChildEnd end;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) end.trace.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) end.status = WEXITSTATUS(status);
    return end;
}

TEST(OrderedExitTest, AnExitWhileArmedRunsTheStopFirstAndEndsWithItsStatus) {
    const ChildEnd end = run_child([] {
        runner::arm_ordered_exit([] { trace("[stop]"); }, 60s);
        std::exit(7);
    });
    EXPECT_EQ(end.status, 7);
    // The stop ran; the earlier handler (and its tear-down) never did.
    EXPECT_EQ(end.trace, "[stop]");
}

TEST(OrderedExitTest, AStopThatNeverEndsIsCutOffAtItsLimit) {
    const ChildEnd end = run_child([] {
        // The cut-off tells on stderr before it ends the process. Holding
        // stderr until the stop has begun makes the cut-off wait for that:
        // on a slow machine the limit can pass before this thread reaches
        // the stop.
        ::flockfile(stderr);
        runner::arm_ordered_exit(
            [] {
                trace("[stop]");
                ::funlockfile(stderr);
                for (;;) ::pause();
            },
            50ms);
        std::exit(1);
    });
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.trace, "[stop]");
}

TEST(OrderedExitTest, AnExitOnAnotherThreadEndsAtOnceWithoutTheStop) {
    const ChildEnd end = run_child([] {
        runner::arm_ordered_exit([] { trace("[stop]"); }, 60s);
        std::thread([] { std::exit(5); }).detach();
        // The arming thread keeps working until the process ends.
        for (;;) ::pause();
    });
    EXPECT_EQ(end.status, 5);
    EXPECT_EQ(end.trace, "");
}

TEST(OrderedExitTest, DisarmedOrNeverArmedExitIsOrdinary) {
    const ChildEnd disarmed = run_child([] {
        runner::arm_ordered_exit([] { trace("[stop]"); }, 60s);
        runner::disarm_ordered_exit();
        std::exit(3);
    });
    EXPECT_EQ(disarmed.status, 3);
    EXPECT_EQ(disarmed.trace, "[earlier handler]");

    const ChildEnd never = run_child([] { std::exit(0); });
    EXPECT_EQ(never.status, 0);
    EXPECT_EQ(never.trace, "[earlier handler]");
}

}  // namespace
