#include "runner/ordered_exit.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace runner {
namespace {

struct ExitState {
    std::mutex mutex;
    bool installed = false;
    bool armed = false;
    std::thread::id owner;
    std::function<void()> stop;
    std::chrono::milliseconds limit{0};
};

// Never destroyed: the hook may run after the destructors of statics
// registered later than it (an exit() from inside another exit handler).
ExitState& state() {
    static ExitState* const s = new ExitState;
    return *s;
}

[[noreturn]] void end_now(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

void on_process_exit(int status, void*) {
    ExitState& s = state();
    std::function<void()> stop;
    std::chrono::milliseconds limit{0};
    {
        std::lock_guard lock(s.mutex);
        if (!s.armed) return;
        s.armed = false;
        if (std::this_thread::get_id() != s.owner) {
            // The owning thread goes on meanwhile: nothing here may touch its work.
            end_now(status);
        }
        stop = std::move(s.stop);
        limit = s.limit;
    }
    try {
        std::thread([status, limit] {
            std::this_thread::sleep_for(limit);
            std::fputs("The work did not stop in time at exit; it is abandoned\n", stderr);
            end_now(status);
        }).detach();
    } catch (...) {
        // Without a watchdog the stop is unbounded; it still comes first.
    }
    try {
        if (stop) stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {}
    end_now(status);
}

}  // namespace

void install_ordered_exit() {
    ExitState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed) return;
    if (::on_exit(on_process_exit, nullptr) == 0) s.installed = true;
}

void arm_ordered_exit(std::function<void()> stop, std::chrono::milliseconds limit) {
    ExitState& s = state();
    std::lock_guard lock(s.mutex);
    s.owner = std::this_thread::get_id();
    s.stop = std::move(stop);
    s.limit = limit;
    s.armed = true;
}

void disarm_ordered_exit() {
    ExitState& s = state();
    std::function<void()> stop;
    {
        std::lock_guard lock(s.mutex);
        s.armed = false;
        stop = std::move(s.stop);
    }
}

}  // namespace runner
