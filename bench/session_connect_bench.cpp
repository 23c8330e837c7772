// How long a viewer takes from its start to the first picture: N LAN sessions
// between two zerav-probe processes on two private X displays on 127.0.0.1,
// each with a host started anew and listening (prepared as one that has been
// running for a while is: GStreamer and its DTLS certificate made before it
// listens), and a viewer process started with the host's address (or, with
// --code, finding it by its device code through discovery) that shows the
// video in a window.
//
//   session_connect_bench [--sessions N] [--code]
//
// For each step it prints p50 / p95 of the time from starting the viewer
// process to: "signaling" (the engine started), "bound" (offer, answer and
// device proofs exchanged: the session is bound to its transcript),
// "connected" (the WebRTC connection's certificate checked), "active" (the
// host approved), the first frame decoded (handed to the view) and the first
// frame painted in the viewer's window; with --code also to "discovered".
// Each step is taken from the viewer's own line for it, stamped when written
// (the probe looks at the engine every 5 ms). Discovery listens through all
// of its windows before it answers, to see a second host with the same code.
// Last one JSON object {"sessions","code","painted_p50_ms","painted_p95_ms"}.
#include <sys/socket.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/session_bench_support.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/media/x11_test_server.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using remote::bench::Clock;
using remote::bench::log_lines;
using remote::bench::percentile;
using remote::bench::spawn;
namespace xt = remote::media::testing;
using remote::tools::testing::free_port;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

constexpr std::array<const char*, 7> kSteps = {"discovered", "signaling", "bound",  "connected",
                                               "active",     "decoded",   "painted"};

// Milliseconds from the viewer's start to each step it reached (none for a
// step it did not); nothing when the session never painted a frame.
std::optional<std::array<std::optional<double>, kSteps.size()>> one_session(const std::string& host_display,
                                                                            const std::string& viewer_display,
                                                                            const std::string& folder, int index,
                                                                            bool by_code) {
    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery = std::to_string(free_port(SOCK_DGRAM));
    const std::string host_profile = folder + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");
    const std::string host_log = folder + "/host-" + std::to_string(index) + ".log";
    const std::string viewer_log = folder + "/viewer-" + std::to_string(index) + ".log";
    const pid_t host = spawn({ZERAV_PROBE, "host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port,
                              "--discovery-port", discovery, "--timeout", "60", "--prepared"},
                             host_display, host_log);
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery));

    std::vector<std::string> viewer_args = {ZERAV_PROBE,        "viewer",  "--bind",   "127.0.0.1", "--profile",
                                            folder + "/viewer", "--code",  code,       "--port",    port,
                                            "--discovery-port", discovery, "--window", "--seconds", "1",
                                            "--timeout",        "60"};
    if (!by_code) {
        viewer_args.emplace_back("--host");
        viewer_args.emplace_back("127.0.0.1");
    }
    const std::int64_t started = Clock::now().time_since_epoch().count();
    const pid_t viewer = spawn(viewer_args, viewer_display, viewer_log);
    ::waitpid(viewer, nullptr, 0);
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);

    std::array<std::optional<double>, kSteps.size()> at;
    for (std::size_t i = 0; i < kSteps.size(); ++i) {
        const std::vector<nlohmann::json> lines = log_lines(viewer_log, kSteps[i]);
        if (lines.empty() || !lines.front().contains("steadyNs")) continue;
        at[i] = static_cast<double>(lines.front()["steadyNs"].get<std::int64_t>() - started) / 1e6;
    }
    if (!at.back()) return std::nullopt;
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 30;
    bool by_code = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--code") {
            by_code = true;
        } else if (arg == "--sessions" && i + 1 < argc && std::atoi(argv[i + 1]) > 0 &&
                   std::atoi(argv[i + 1]) <= 1000) {
            sessions = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: session_connect_bench [--sessions N] [--code]\n");
            return 2;
        }
    }
    TempFolder folder;
    xt::PrivateXServer host_desk(1920, 1080);
    xt::PrivateXServer viewer_desk(1920, 1080);
    std::array<std::vector<double>, kSteps.size()> times;
    int failed = 0;
    for (int i = 0; i < sessions; ++i) {
        const auto at = one_session(host_desk.display(), viewer_desk.display(), folder.string(), i, by_code);
        if (!at) {
            ++failed;
            std::printf("session %d/%d: no frame was painted (logs kept in %s)\n", i + 1, sessions,
                        folder.string().c_str());
            continue;
        }
        for (std::size_t s = 0; s < kSteps.size(); ++s)
            if ((*at)[s]) times[s].push_back(*(*at)[s]);
        std::printf("session %d/%d: first frame painted %.0f ms after the viewer started\n", i + 1, sessions,
                    *at->back());
        std::fflush(stdout);
    }
    const double window_ms = std::chrono::duration<double, std::milli>(remote::lan::kDiscoveryListenWindow).count() *
                             remote::lan::kDiscoveryAttempts;
    std::printf("%d sessions%s, %d without a painted frame; from the viewer's start (p50 / p95 ms):\n", sessions,
                by_code ? " found by code" : " with the host's address", failed);
    for (std::size_t s = 0; s < kSteps.size(); ++s) {
        if (times[s].empty()) continue;
        std::printf("  → %-10s %7.0f / %7.0f\n", kSteps[s], percentile(times[s], 0.5), percentile(times[s], 0.95));
    }
    if (by_code) std::printf("  (discovery's listening windows take %.0f ms of it)\n", window_ms);
    std::printf("{\"sessions\":%d,\"code\":%s,\"painted_p50_ms\":%.1f,\"painted_p95_ms\":%.1f}\n", sessions,
                by_code ? "true" : "false", percentile(times.back(), 0.5), percentile(times.back(), 0.95));
    return failed == 0 ? 0 : 1;
}
