// Memory of a long-lived host over many sessions: one host engine in this
// process on a private Xvfb, listening again after every session the way the
// session bridge does; each session's viewer is a zerav-probe viewer process
// that connects over 127.0.0.1, reaches the active state and stops. Prints the
// resident set of this process after session 25 and after the last one, and
// their difference; the last line is one JSON object.
//
//   session_memory_bench [--sessions N]   (default 300; about 1 s each)

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Resident set of this process in MB.
double rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

SessionStatus wait_for(SessionEngine& engine, bool (*done)(const SessionStatus&)) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        SessionStatus s = engine.snapshot();
        if (done(s) || std::chrono::steady_clock::now() > limit) return s;
        std::this_thread::sleep_for(2ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--sessions") sessions = std::atoi(argv[i + 1]);
    }
    if (sessions < 26) {
        std::fprintf(stderr, "usage: session_memory_bench [--sessions N]   (N > 25)\n");
        return 2;
    }
    remote::media::testing::PrivateXServer x(1280, 720);
    remote::tools::testing::TempFolder root;
    const fs::path folder = root.path();
    auto host_identity = std::make_shared<remote::identity::DeviceIdentity>(
        folder / "host", remote::identity::UserProtection(folder / "host-keys"));
    SessionPlatform platform;
    platform.x_display = x.display();
    SessionEngine host([](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {}, 1, std::move(platform));

    double after_25 = 0;
    int active = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 1; n <= sessions; ++n) {
        const std::uint16_t session_port = test_ports::free_loopback_port();
        const std::string port = std::to_string(session_port);
        SessionOptions o;
        o.port = session_port;
        o.identity = host_identity;
        o.auto_confirm = true;
        host.start(std::move(o));
        const SessionStatus listening =
            wait_for(host, [](const SessionStatus& s) { return s.phase == phase::kListening || !s.running; });
        if (listening.phase != phase::kListening) {
            std::fprintf(stderr, "session %d: host did not listen: %s\n", n, listening.error.c_str());
            return 1;
        }
        std::jthread probe([&folder, &host_identity, port] {
            remote::tools::testing::run_probe({"viewer", "--bind", "127.0.0.1", "--profile",
                                               (folder / "viewer").string(), "--code", host_identity->device_code(),
                                               "--host", "127.0.0.1", "--port", port, "--timeout", "30"});
        });
        const SessionStatus approvable =
            wait_for(host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
        if (approvable.can_approve) host.accept_permissions(approvable.request_id, false, false, 0);
        bool reached = false;
        for (;;) {
            const SessionStatus s = host.snapshot();
            reached = reached || s.phase == phase::kActive;
            if (!s.running) {
                reached = reached || s.core_reason == kRcPeerStopped;
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        probe.join();
        if (reached) ++active;
        if (n == 25) after_25 = rss_mb();
    }
    host.stop();
    const double after_n = rss_mb();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("sessions %d (%d reached active) in %.0f s\n", sessions, active, seconds);
    std::printf("RSS after 25 sessions: %.1f MB\n", after_25);
    std::printf("RSS after %d sessions: %.1f MB\n", sessions, after_n);
    std::printf("difference: %+.1f MB\n", after_n - after_25);
    std::printf("{\"sessions\":%d,\"active\":%d,\"rss_25_mb\":%.1f,\"rss_n_mb\":%.1f,\"difference_mb\":%.1f}\n",
                sessions, active, after_25, after_n, after_n - after_25);
    return 0;
}
