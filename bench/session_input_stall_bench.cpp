// How long the host's session thread is away from its queue at a session's
// start, on a starved core. A host and a viewer engine in this process over
// 127.0.0.1, the host on a private Xvfb whose scene a painter changes every
// 10 ms. The host's session thread, and every thread it starts (the encoder's
// and the peer connection's), runs on one core beside N CPU-bound stress-ng
// workers; the viewer is granted control and sends 1000 pointer moves a
// second from then on. For each session: the longest stretch of the first 2 s
// after the host's first active pass in which its session thread was away
// from its queue (from taking the queue, or from the end of a tick wait, to
// the next take or wait), and the steps that stretch was spent in. The last
// line is one JSON object.
//
//   session_input_stall_bench [--sessions N] [--core C] [--load N]
//   (defaults: 5 sessions, the last core, 8 workers; --load 0 for none)

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"

namespace {

using namespace remote;
using namespace remote::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = 2s;

const char* step_name(SessionStep step) {
    switch (step) {
    case SessionStep::drain: return "drain";
    case SessionStep::first_active: return "first_active";
    case SessionStep::capture_start: return "capture_start";
    case SessionStep::capture: return "capture";
    case SessionStep::encode: return "encode";
    case SessionStep::other: return "other";
    case SessionStep::wait: return "wait";
    }
    return "?";
}

struct Step {
    SessionStep step;
    Clock::time_point begin, end;
};

// The host session thread's steps, written by that thread, read between sessions.
struct Steps {
    std::mutex mutex;
    std::vector<Step> steps;
    void add(SessionStep step, Clock::time_point begin, Clock::time_point end) {
        std::lock_guard lock(mutex);
        steps.push_back({step, begin, end});
    }
    std::vector<Step> take() {
        std::lock_guard lock(mutex);
        return std::exchange(steps, {});
    }
};

struct Stretch {
    double ms = 0;
    std::map<std::string, double> steps_ms;  // what the longest stretch was spent in
    bool found = false;
};

// The longest stretch away from the queue in the first kWindow after the
// first active pass began. The queue is taken at a drain's beginning and
// watched during a tick wait.
Stretch longest_away(const std::vector<Step>& steps) {
    Stretch out;
    const auto first =
        std::find_if(steps.begin(), steps.end(), [](const Step& s) { return s.step == SessionStep::first_active; });
    if (first == steps.end()) return out;
    const Clock::time_point window_end = first->begin + kWindow;
    Clock::time_point at_queue = first->begin;
    std::map<std::string, double> spent;
    for (auto it = first; it != steps.end() && it->begin < window_end; ++it) {
        const bool queue = it->step == SessionStep::drain || it->step == SessionStep::wait;
        if (queue) {
            const double ms = std::chrono::duration<double, std::milli>(it->begin - at_queue).count();
            if (ms > out.ms) {
                out.ms = ms;
                out.steps_ms = spent;
            }
            out.found = true;
            spent.clear();
            // A drain takes the queue as it begins; its dispatch is away again.
            at_queue = it->step == SessionStep::wait ? it->end : it->begin;
            if (it->step == SessionStep::drain) {
                spent["drain"] += std::chrono::duration<double, std::milli>(it->end - it->begin).count();
            }
        } else {
            spent[step_name(it->step)] += std::chrono::duration<double, std::milli>(it->end - it->begin).count();
        }
    }
    return out;
}

// Changes the scene of `display` every 10 ms: a few rectangles of changing colours.
class Painter {
public:
    explicit Painter(const std::string& display)
        : thread_([display](std::stop_token stop) { run(display, stop); }) {}

private:
    static void run(const std::string& display, std::stop_token stop) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, window);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
            for (std::uint32_t i = 0; i < 8; ++i) {
                const std::uint32_t colour = (n * 2654435761u + i * 40503u) & 0xFFFFFF;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t r{static_cast<std::int16_t>((n * 37 + i * 211) % 1700),
                                        static_cast<std::int16_t>((n * 23 + i * 127) % 900), 220, 180};
                xcb_poly_fill_rectangle(c, window, gc, 1, &r);
            }
            xcb_flush(c);
            std::this_thread::sleep_for(10ms);
        }
        xcb_disconnect(c);
    }
    std::jthread thread_;
};

// N CPU-bound stress-ng workers on one core, in a process group of their own.
class Load {
public:
    Load(int core, int workers) {
        if (workers <= 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            ::sched_setaffinity(0, sizeof set, &set);
            const std::string count = std::to_string(workers);
            ::execlp("stress-ng", "stress-ng", "--cpu", count.c_str(), "--quiet", "--timeout", "3600s",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }
    ~Load() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

SessionStatus wait_for(SessionEngine& engine, bool (*done)(const SessionStatus&)) {
    const auto limit = Clock::now() + 60s;
    for (;;) {
        SessionStatus s = engine.snapshot();
        if (done(s) || Clock::now() > limit) return s;
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 5;
    int core = static_cast<int>(std::thread::hardware_concurrency()) - 1;
    int workers = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--sessions") sessions = std::atoi(argv[i + 1]);
        if (arg == "--core") core = std::atoi(argv[i + 1]);
        if (arg == "--load") workers = std::atoi(argv[i + 1]);
    }
    if (sessions < 1 || core < 0 || workers < 0) {
        std::fprintf(stderr, "usage: session_input_stall_bench [--sessions N] [--core C] [--load N]\n");
        return 2;
    }
    remote::media::testing::PrivateXServer x;
    Painter painter(x.display());
    test_support::TempFolder root("input-stall");
    const fs::path folder = root.path();
    auto make_identity = [&](const std::string& name) {
        return std::make_shared<remote::identity::DeviceIdentity>(
            folder / name, remote::identity::UserProtection(folder / (name + "-keys")));
    };
    const auto host_identity = make_identity("host");
    const auto viewer_identity = make_identity("viewer");

    auto steps = std::make_shared<Steps>();
    SessionPlatform host_platform;
    host_platform.x_display = x.display();
    host_platform.session_step = [steps](SessionStep step, Clock::time_point begin, Clock::time_point end) {
        steps->add(step, begin, end);
    };
    // The session thread runs on the starved core; what it starts inherits the core.
    host_platform.start_thread = [core](std::function<void(std::stop_token)> body) {
        return std::jthread([core, body = std::move(body)](std::stop_token stop) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
            body(std::move(stop));
        });
    };
    auto sink = [](remote::media::GpuFrame, Clock::time_point) {};
    SessionEngine host(sink, 1, std::move(host_platform));
    SessionEngine viewer(sink, 1);
    Load load(core, workers);
    if (workers > 0 && !load.started()) {
        std::fprintf(stderr, "stress-ng could not be started\n");
        return 1;
    }

    std::vector<double> longest;
    std::map<std::string, double> worst_steps;
    double worst = 0;
    for (int n = 1; n <= sessions; ++n) {
        const std::uint16_t port = test_ports::free_loopback_port();
        SessionOptions h;
        h.port = port;
        h.identity = host_identity;
        h.auto_confirm = true;
        SessionOptions v;
        v.host = false;
        v.port = port;
        v.identity = viewer_identity;
        v.auto_confirm = true;
        v.target_code = host_identity->device_code();
        steps->take();
        host.start(h);
        if (wait_for(host, [](const SessionStatus& s) { return s.phase == phase::kListening || !s.running; }).phase !=
            phase::kListening) {
            std::fprintf(stderr, "session %d: the host did not listen\n", n);
            return 1;
        }
        viewer.start(v);
        const SessionStatus approvable =
            wait_for(host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
        if (!approvable.can_approve) {
            std::fprintf(stderr, "session %d: nothing to approve: %s\n", n, approvable.error.c_str());
            return 1;
        }
        host.accept_permissions(approvable.request_id, true, false, 0);
        const SessionStatus enabled =
            wait_for(viewer, [](const SessionStatus& s) { return s.control_phase == "enabled" || !s.running; });
        // 1000 moves a second, a heartbeat each 250 ms, until the window is over.
        const auto from = Clock::now();
        for (int i = 0; enabled.running && Clock::now() < from + kWindow + 500ms; ++i) {
            std::this_thread::sleep_until(from + std::chrono::milliseconds(i));
            if (i % 250 == 0)
                viewer.submit_input(enabled.control_generation, RcInputEvent{kInputHeartbeat, 0, 0, 0, 0});
            viewer.submit_input(enabled.control_generation,
                                RcInputEvent{kInputPointerMove, (i * 97) % 65536, (i * 61) % 65536, 0, 0});
        }
        const SessionStatus end = host.snapshot();
        host.stop();
        viewer.stop();
        wait_for(host, [](const SessionStatus& s) { return !s.running; });
        wait_for(viewer, [](const SessionStatus& s) { return !s.running; });
        const Stretch stretch = longest_away(steps->take());
        if (!stretch.found || !end.running) {
            std::fprintf(stderr, "session %d: no active session measured: %s\n", n, end.error.c_str());
            return 1;
        }
        longest.push_back(stretch.ms);
        std::printf("session %d: longest away %.1f ms:", n, stretch.ms);
        for (const auto& [name, ms] : stretch.steps_ms) std::printf(" %s %.1f", name.c_str(), ms);
        std::printf("  (frames %llu, moves merged %llu)\n", static_cast<unsigned long long>(end.captured_frames),
                    static_cast<unsigned long long>(end.input_merged));
        if (stretch.ms > worst) {
            worst = stretch.ms;
            worst_steps = stretch.steps_ms;
        }
    }
    std::sort(longest.begin(), longest.end());
    const double median = longest[longest.size() / 2];
    std::printf("longest away from the queue in the first 2 s: median %.1f ms, max %.1f ms (core %d, %d workers)\n",
                median, worst, core, workers);
    std::printf("{\"sessions\":%d,\"core\":%d,\"load\":%d,\"median_ms\":%.1f,\"max_ms\":%.1f,\"max_steps\":{", sessions,
                core, workers, median, worst);
    bool first = true;
    for (const auto& [name, ms] : worst_steps) {
        std::printf("%s\"%s\":%.1f", first ? "" : ",", name.c_str(), ms);
        first = false;
    }
    std::printf("}}\n");
    return 0;
}
