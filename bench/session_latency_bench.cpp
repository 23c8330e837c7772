// Glass-to-glass latency of a whole LAN session between two desks, each its
// own Xvfb: a zerav-probe host captures the host desk, a zerav-probe viewer
// shows the video full screen (1:1) on the viewer desk. The bench paints a
// frame-counter marker on the host desk every 1/rate s and takes the time
// when the host's X server acknowledged it; a reader on the viewer desk reads
// the marker back from the screen and takes the time it first saw each count.
//
//   session_latency_bench [--height 720|1080] [--rate 60] [--seconds S]
//
// Prints p50/p95/p99 latency, distinct frames shown per second, host and
// viewer CPU in cores over the run, the one stage the viewer reports (decode
// start to the view taking the frame, p95 since the session began), and
// last one JSON object
// {"height","rate","p50_ms","p95_ms","fps","host_cpu_cores"} per size.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "tools/session_probe_test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace xt = remote::media::testing;
using remote::tools::testing::free_port;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

// The marker: kBits cells carry the count, the next kBits its complement, so
// a picture caught between two paints reads as nothing.
constexpr int kBits = 12;
constexpr int kCell = 64;  // on the host desk (1920 wide)

pid_t spawn(const std::vector<std::string>& args, const std::string& display, const std::string& log) {
    std::vector<char*> argv;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// utime + stime of a process in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void paint_marker(xcb_connection_t* c, xcb_window_t window, xcb_gcontext_t black, xcb_gcontext_t white,
                  std::uint32_t count) {
    std::vector<xcb_rectangle_t> ones, zeros;
    for (int i = 0; i < 2 * kBits; ++i) {
        const bool bit = i < kBits ? ((count >> i) & 1) != 0 : ((count >> (i - kBits)) & 1) == 0;
        const xcb_rectangle_t r{static_cast<std::int16_t>(i * kCell), 0, kCell, kCell};
        (bit ? ones : zeros).push_back(r);
    }
    xcb_poly_fill_rectangle(c, window, white, static_cast<std::uint32_t>(ones.size()), ones.data());
    xcb_poly_fill_rectangle(c, window, black, static_cast<std::uint32_t>(zeros.size()), zeros.data());
    xt::x11_sync(c);
}

// Reads the marker from the viewer's screen; -1 when it does not read.
int read_marker(xcb_connection_t* c, xcb_window_t root, double scale) {
    const int width = static_cast<int>(2 * kBits * kCell * scale);
    const int y = static_cast<int>(kCell * scale / 2);
    auto* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, static_cast<std::int16_t>(y),
                         static_cast<std::uint16_t>(width), 1, ~0u),
        nullptr);
    if (reply == nullptr) return -1;
    const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
    std::uint32_t value = 0, check = 0;
    bool ok = true;
    for (int i = 0; i < 2 * kBits && ok; ++i) {
        const int x = static_cast<int>((i * kCell + kCell / 2) * scale);
        const std::uint32_t p = px[x];
        const int luma = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
        if (luma > 64 && luma < 192) ok = false;  // neither black nor white
        const bool bit = luma >= 128;
        if (i < kBits) value |= static_cast<std::uint32_t>(bit) << i;
        else check |= static_cast<std::uint32_t>(!bit) << (i - kBits);
    }
    std::free(reply);
    return ok && value == check ? static_cast<int>(value) : -1;
}

// The viewer's last reported p95 from decode start to the view taking the frame.
double viewer_ui_p95(const std::string& log) {
    std::ifstream in(log);
    double value = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"phase\":\"stats\"") == std::string::npos) continue;
        try {
            value = nlohmann::json::parse(line).value("uiLatencyP95Ms", -1.0);
        } catch (const std::exception&) {
        }
    }
    return value;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int run(int height, int rate, int seconds) {
    const int width = height == 720 ? 1280 : 1920;
    TempFolder folder;
    xt::PrivateXServer host_desk(1920, 1080);
    xt::PrivateXServer viewer_desk(width, height);
    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery = std::to_string(free_port(SOCK_DGRAM));
    const std::string host_profile = folder.path() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");

    // The host desk: a grey screen and the marker at its top left.
    xcb_connection_t* hc = xcb_connect(host_desk.display().c_str(), nullptr);
    const xcb_screen_t* hs = xcb_setup_roots_iterator(xcb_get_setup(hc)).data;
    const xcb_window_t canvas = xt::paint_window(hc, *hs, 0, 0, 1920, 1080, 0x808080);
    xcb_gcontext_t black = xcb_generate_id(hc), white = xcb_generate_id(hc);
    std::uint32_t b = 0x000000, w = 0xFFFFFF;
    xcb_create_gc(hc, black, canvas, XCB_GC_FOREGROUND, &b);
    xcb_create_gc(hc, white, canvas, XCB_GC_FOREGROUND, &w);
    paint_marker(hc, canvas, black, white, 0);

    const std::string total = std::to_string(seconds + 3);
    const pid_t host = spawn({ZERAV_PROBE, "host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port,
                              "--discovery-port", discovery, "--width", std::to_string(width), "--fps",
                              std::to_string(rate), "--seconds", total},
                             host_desk.display(), folder.path() + "/host.log");
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery));
    const pid_t viewer = spawn({ZERAV_PROBE, "viewer", "--bind", "127.0.0.1", "--profile", folder.path() + "/viewer",
                                "--code", code, "--host", "127.0.0.1", "--port", port, "--discovery-port", discovery,
                                "--window", "--fullscreen", "--seconds", total},
                               viewer_desk.display(), folder.path() + "/viewer.log");

    xcb_connection_t* vc = xcb_connect(viewer_desk.display().c_str(), nullptr);
    const xcb_window_t vroot = xcb_setup_roots_iterator(xcb_get_setup(vc)).data->root;
    const double scale = width / 1920.0;
    // Wait until the first marker shows: the session is up.
    const auto give_up = Clock::now() + 30s;
    while (read_marker(vc, vroot, scale) != 0 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);

    const int frames = rate * seconds;
    std::vector<std::atomic<std::int64_t>> painted(static_cast<std::size_t>(frames + 2));
    std::vector<std::int64_t> seen(static_cast<std::size_t>(frames + 2), 0);
    const double host_cpu0 = cpu_seconds(host), viewer_cpu0 = cpu_seconds(viewer);
    const auto start = Clock::now();
    std::atomic<bool> done{false};
    std::thread painter([&] {
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        for (int n = 1; n <= frames; ++n) {
            std::this_thread::sleep_until(start + n * period);
            paint_marker(hc, canvas, black, white, static_cast<std::uint32_t>(n));
            painted[static_cast<std::size_t>(n)] = Clock::now().time_since_epoch().count();
        }
        std::this_thread::sleep_for(300ms);
        done = true;
    });
    // The reader looks at the viewer's screen every millisecond.
    while (!done) {
        const int n = read_marker(vc, vroot, scale);
        if (n > 0 && n <= frames && seen[static_cast<std::size_t>(n)] == 0)
            seen[static_cast<std::size_t>(n)] = Clock::now().time_since_epoch().count();
        std::this_thread::sleep_for(1ms);
    }
    painter.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double host_cores = (cpu_seconds(host) - host_cpu0) / elapsed;
    const double viewer_cores = (cpu_seconds(viewer) - viewer_cpu0) / elapsed;

    std::vector<double> latency;
    for (int n = 1; n <= frames; ++n) {
        const auto i = static_cast<std::size_t>(n);
        if (seen[i] != 0 && painted[i] != 0 && seen[i] >= painted[i])
            latency.push_back(static_cast<double>(seen[i] - painted[i]) / 1e6);
    }
    const double fps = static_cast<double>(latency.size()) / (static_cast<double>(frames) / rate);
    ::kill(host, SIGTERM);
    ::kill(viewer, SIGTERM);
    ::waitpid(host, nullptr, 0);
    ::waitpid(viewer, nullptr, 0);
    xcb_disconnect(vc);
    xcb_disconnect(hc);
    const double ui_p95 = viewer_ui_p95(folder.path() + "/viewer.log");

    std::printf("%dp%d: %zu of %d frames shown; glass-to-glass p50 %.1f ms, p95 %.1f ms, p99 %.1f ms; "
                "%.1f frames/s shown; host CPU %.2f cores, viewer CPU %.2f cores\n",
                height, rate, latency.size(), frames, percentile(latency, 0.5), percentile(latency, 0.95),
                percentile(latency, 0.99), fps, host_cores, viewer_cores);
    std::printf("  stage: viewer decode start → frame taken by the view, p95 %.1f ms; the rest (host capture, "
                "encode, transport, viewer depacketising) is glass-to-glass minus that\n",
                ui_p95);
    std::printf("{\"height\":%d,\"rate\":%d,\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"fps\":%.1f,\"host_cpu_cores\":%.2f}\n",
                height, rate, percentile(latency, 0.5), percentile(latency, 0.95), fps, host_cores);
    std::fflush(stdout);
    return latency.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> heights = {720, 1080};
    int rate = 60, seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--height" && (value == 720 || value == 1080)) heights = {value};
        else if (arg == "--rate" && value == 60) rate = value;
        else if (arg == "--seconds" && value > 0 && value <= 600) seconds = value;
        else {
            std::fprintf(stderr, "usage: session_latency_bench [--height 720|1080] [--rate 60] [--seconds S]\n");
            return 2;
        }
    }
    int code = 0;
    for (const int height : heights) code |= run(height, rate, seconds);
    return code;
}
