// Glass-to-glass latency of a whole LAN session between two desks, each its
// own Xvfb: a zerav-probe host captures the host desk, a zerav-probe viewer
// shows the video full screen (1:1) on the viewer desk. `zerav-probe scene
// --marker` paints the moving synthetic desktop on the host desk at 60 Hz with
// a frame-counter marker and prints when the host's X server acknowledged each
// paint; a reader on the viewer desk, woken by DAMAGE, reads the marker back
// from the screen through MIT-SHM and takes the time it first saw each count.
//
//   session_latency_bench [--height 720|1080] [--rate 60] [--seconds S]
//
// Prints p50/p95/p99 latency, distinct frames shown per second, host and
// viewer CPU in cores over the run, the stage breakdown the probes report
// (host: capture start → last packet sent; viewer: access unit handed over
// by the peer → frame sink, frame sink → painted by the view; the median
// over the run's seconds of each second's p50 and p95) and last one JSON
// object {"height","rate","p50_ms","p95_ms","fps","host_cpu_cores"} per size.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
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

// Reads the marker from the viewer desk's screen: woken by DAMAGE on the root
// window, it reads the marker's row through MIT-SHM.
class MarkerReader {
public:
    MarkerReader(const std::string& display, int width) : width_(width) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("Cannot open the viewer desk");
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        std::free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
        damage_event_ = xcb_get_extension_data(c_, &xcb_damage_id)->first_event;
        damage_ = xcb_generate_id(c_);
        xcb_damage_create(c_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        bytes_ = static_cast<std::size_t>(width) * 4;
        const int fd = ::memfd_create("marker-row", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes_)) != 0)
            throw std::runtime_error("Cannot make the row buffer");
        row_ = static_cast<std::uint32_t*>(::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (row_ == MAP_FAILED) throw std::runtime_error("Cannot map the row buffer");
        segment_ = xcb_generate_id(c_);
        if (xcb_generic_error_t* error = xcb_request_check(c_, xcb_shm_attach_fd_checked(c_, segment_, fd, 0))) {
            std::free(error);
            throw std::runtime_error("The viewer desk has no MIT-SHM");
        }
    }
    ~MarkerReader() {
        xcb_disconnect(c_);
        ::munmap(row_, bytes_);
    }

    // Waits up to `timeout` for the screen to change; then the marker's count
    // as read, -1 when it does not read or nothing changed.
    int next(std::chrono::milliseconds timeout) {
        bool damaged = false;
        for (int round = 0; round < 2 && !damaged; ++round) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                damaged |= (event->response_type & 0x7f) == damage_event_ + XCB_DAMAGE_NOTIFY;
                std::free(event);
            }
            if (damaged || round == 1) break;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(timeout.count()));
        }
        if (!damaged) return -1;
        xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
        const double scale = width_ / 1920.0;
        const int y = static_cast<int>(kCell * scale / 2);
        std::free(xcb_shm_get_image_reply(
            c_,
            xcb_shm_get_image(c_, root_, 0, static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width_), 1, ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr));
        std::uint32_t value = 0, check = 0;
        for (int i = 0; i < 2 * kBits; ++i) {
            const std::uint32_t p = row_[static_cast<int>((i * kCell + kCell / 2) * scale)];
            const int luma = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
            if (luma > 64 && luma < 192) return -1;  // neither black nor white
            const bool bit = luma >= 128;
            if (i < kBits)
                value |= static_cast<std::uint32_t>(bit) << i;
            else
                check |= static_cast<std::uint32_t>(!bit) << (i - kBits);
        }
        return value == check ? static_cast<int>(value) : -1;
    }

private:
    int width_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    std::uint8_t damage_event_ = 0;
    xcb_damage_damage_t damage_ = XCB_NONE;
    xcb_shm_seg_t segment_ = XCB_NONE;
    std::size_t bytes_ = 0;
    std::uint32_t* row_ = nullptr;
};

// Each JSON line of a probe's log with this phase.
std::vector<nlohmann::json> log_lines(const std::string& log, std::string_view phase) {
    std::ifstream in(log);
    std::vector<nlohmann::json> out;
    const std::string tag = "\"phase\":\"" + std::string(phase) + "\"";
    for (std::string line; std::getline(in, line);) {
        if (line.find(tag) == std::string::npos) continue;
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const std::exception&) {}
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// A stage's p50 and p95: the medians over the stats lines (seconds) that
// carry at least 10 samples of it.
struct StageFigure {
    double p50 = -1, p95 = -1;
};
StageFigure stage_figure(const std::vector<nlohmann::json>& stats, const char* name) {
    std::vector<double> p50, p95;
    for (const nlohmann::json& line : stats) {
        if (!line.contains("stageMs") || !line["stageMs"].contains(name)) continue;
        const nlohmann::json& stage = line["stageMs"][name];
        if (stage.value("n", 0) < 10) continue;
        p50.push_back(stage.value("p50", 0.0));
        p95.push_back(stage.value("p95", 0.0));
    }
    if (p50.empty()) return {};
    return {percentile(p50, 0.5), percentile(p95, 0.5)};
}

bool wait_for_line(const std::string& log, std::string_view phase, std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (log_lines(log, phase).empty()) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int run(int height, int rate, int seconds) {
    const int width = height == 720 ? 1280 : 1920;
    TempFolder folder;
    xt::PrivateXServer host_desk(1920, 1080);
    xt::PrivateXServer viewer_desk(width, height);
    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery = std::to_string(free_port(SOCK_DGRAM));
    const std::string host_profile = folder.string() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");
    const std::string scene_log = folder.string() + "/scene.log";
    const std::string host_log = folder.string() + "/host.log";
    const std::string viewer_log = folder.string() + "/viewer.log";

    // The host desk shows the moving scene with its marker from the start.
    const pid_t scene = spawn({ZERAV_PROBE, "scene", "--marker", "--seconds", std::to_string(seconds + 60)},
                              host_desk.display(), scene_log);
    if (!wait_for_line(scene_log, "scene", 20s)) {
        std::fprintf(stderr, "the scene did not start\n");
        return 1;
    }
    const std::string total = std::to_string(seconds + 3);
    const pid_t host = spawn(
        {ZERAV_PROBE, "host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port, "--discovery-port",
         discovery, "--width", std::to_string(width), "--fps", std::to_string(rate), "--seconds", total},
        host_desk.display(), host_log);
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery));
    const pid_t viewer = spawn({ZERAV_PROBE, "viewer", "--bind", "127.0.0.1", "--profile", folder.string() + "/viewer",
                                "--code", code, "--host", "127.0.0.1", "--port", port, "--discovery-port", discovery,
                                "--window", "--fullscreen", "--seconds", total},
                               viewer_desk.display(), viewer_log);

    MarkerReader reader(viewer_desk.display(), width);
    // Wait until a marker shows: the session is up.
    const auto give_up = Clock::now() + 30s;
    while (reader.next(5ms) < 0 && Clock::now() < give_up) {}

    // Each new count the reader sees, with the time it saw it.
    std::vector<std::pair<int, std::int64_t>> sightings;
    const double host_cpu0 = cpu_seconds(host), viewer_cpu0 = cpu_seconds(viewer);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    int last = -1;
    while (Clock::now() < end) {
        const int n = reader.next(5ms);
        if (n < 0 || n == last) continue;
        last = n;
        sightings.emplace_back(n, Clock::now().time_since_epoch().count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double host_cores = (cpu_seconds(host) - host_cpu0) / elapsed;
    const double viewer_cores = (cpu_seconds(viewer) - viewer_cpu0) / elapsed;
    for (const pid_t pid : {host, viewer, scene}) ::kill(pid, SIGTERM);
    for (const pid_t pid : {host, viewer, scene}) ::waitpid(pid, nullptr, 0);

    // Each sighting against the newest acknowledged paint of its count before it.
    std::map<int, std::vector<std::int64_t>> acked;
    for (const nlohmann::json& line : log_lines(scene_log, "marker"))
        acked[line.value("count", -1)].push_back(line.value("ackedNs", std::int64_t{0}));
    std::vector<double> latency;
    for (const auto& [count, seen] : sightings) {
        const auto it = acked.find(count);
        if (it == acked.end()) continue;
        std::int64_t best = 0;
        for (const std::int64_t t : it->second)
            if (t <= seen && t > best) best = t;
        if (best != 0 && seen - best < 1'000'000'000) latency.push_back(static_cast<double>(seen - best) / 1e6);
    }
    const double fps = static_cast<double>(latency.size()) / elapsed;
    const int frames = static_cast<int>(elapsed * rate + 0.5);

    const std::vector<nlohmann::json> host_stats = log_lines(host_log, "stats");
    const std::vector<nlohmann::json> viewer_stats = log_lines(viewer_log, "stats");
    const StageFigure captured = stage_figure(host_stats, "hostCaptureToSent");
    const StageFigure received = stage_figure(viewer_stats, "viewerReceivedToSink");
    const StageFigure painted = stage_figure(viewer_stats, "viewerSinkToPainted");
    const double p50 = percentile(latency, 0.5);

    std::printf(
        "%dp%d: %zu of %d frames shown; glass-to-glass p50 %.1f ms, p95 %.1f ms, p99 %.1f ms; "
        "%.1f frames/s shown; host CPU %.2f cores, viewer CPU %.2f cores\n",
        height, rate, latency.size(), frames, p50, percentile(latency, 0.95), percentile(latency, 0.99), fps,
        host_cores, viewer_cores);
    std::printf(
        "  stages (p50 / p95 ms): host capture → sent %.1f / %.1f; viewer received → sink %.1f / %.1f; "
        "sink → painted %.1f / %.1f; the rest of the p50 (paint acknowledged → capture, network, "
        "painted → on screen and seen) %.1f\n",
        captured.p50, captured.p95, received.p50, received.p95, painted.p50, painted.p95,
        p50 - captured.p50 - received.p50 - painted.p50);
    std::printf("{\"height\":%d,\"rate\":%d,\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"fps\":%.1f,\"host_cpu_cores\":%.2f}\n",
                height, rate, p50, percentile(latency, 0.95), fps, host_cores);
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
        if (arg == "--height" && (value == 720 || value == 1080))
            heights = {value};
        else if (arg == "--rate" && value == 60)
            rate = value;
        else if (arg == "--seconds" && value > 0 && value <= 600)
            seconds = value;
        else {
            std::fprintf(stderr, "usage: session_latency_bench [--height 720|1080] [--rate 60] [--seconds S]\n");
            return 2;
        }
    }
    int code = 0;
    for (const int height : heights) code |= run(height, rate, seconds);
    return code;
}
