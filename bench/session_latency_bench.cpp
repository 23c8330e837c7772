// Glass-to-glass latency of a whole LAN session between two desks, each its
// own Xvfb: a zerav-probe host captures the host desk, a zerav-probe viewer
// shows the video full screen (1:1) on the viewer desk. `zerav-probe scene`
// paints on the host desk at 60 Hz with a frame-counter marker and prints
// when the host's X server acknowledged each paint; a reader on the viewer
// desk, woken by DAMAGE, reads the marker back from the screen through
// MIT-SHM and takes the time it first saw each count.
//
//   session_latency_bench [--height 720|1080] [--rate 60] [--seconds S]
//                         [--scene motion|typing] [--runs N]
//
// The scenes: `motion` scrolls the whole desktop every frame; `typing` keeps
// the desktop still and changes only the counter, a strip of about 200 x 40
// pixels. Each of the N runs is a session of its own (its own processes,
// connection and encoder), the painter started at a random phase.
//
// For each run it prints p50/p95/p99 latency, distinct frames shown per
// second, host and viewer CPU in cores, and where the time of each frame went,
// followed back from the moment it was seen (p50 / p95 of each stage): the
// host X server's acknowledgement of the paint → the start of the capture that
// took it, → the encoded frame sent (host), → the access unit handed over by
// the viewer's peer (network and frame assembly), → the frame sink (decode),
// → painted by the view, → seen on the viewer desk (the view's flush to the X
// server and the reader). Then, per size, the worst run and the median run,
// and one JSON object {"height","rate","scene","runs","worst_p50_ms",
// "worst_p95_ms","p50_ms","p95_ms","fps","host_cpu_cores"} (medians over the
// runs; fps is the lowest run's, host CPU the highest run's).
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
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "bench/session_bench_support.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using remote::bench::Clock;
using remote::bench::cpu_seconds;
using remote::bench::log_lines;
using remote::bench::percentile;
using remote::bench::spawn;
using remote::bench::wait_for_line;
namespace xt = remote::media::testing;
using remote::tools::testing::free_port;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

// Where the scene draws its counter on the host desk (its "scene" line):
// 2 x bits cells in a row from (x, y); the bits carry the count, the next
// ones its complement, so a picture caught between two paints reads as
// nothing.
struct MarkerPlace {
    int x = 0, y = 0, cell_width = 0, cell_height = 0, bits = 0;
};

// Reads the marker from the viewer desk's screen: woken by DAMAGE on the root
// window, it reads the marker's row through MIT-SHM. The viewer shows the
// 1920-wide host desk scaled to its own width.
class MarkerReader {
public:
    MarkerReader(const std::string& display, int width, const MarkerPlace& place) : width_(width), place_(place) {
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
        const int y = static_cast<int>((place_.y + place_.cell_height / 2.0) * scale);
        std::free(xcb_shm_get_image_reply(
            c_,
            xcb_shm_get_image(c_, root_, 0, static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width_), 1, ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
            nullptr));
        std::uint32_t value = 0, check = 0;
        for (int i = 0; i < 2 * place_.bits; ++i) {
            const auto x = static_cast<int>((place_.x + (i + 0.5) * place_.cell_width) * scale);
            const std::uint32_t p = row_[std::clamp(x, 0, width_ - 1)];
            const int luma = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
            if (luma > 64 && luma < 192) return -1;  // neither black nor white
            const bool bit = luma >= 128;
            if (i < place_.bits)
                value |= static_cast<std::uint32_t>(bit) << i;
            else
                check |= static_cast<std::uint32_t>(!bit) << (i - place_.bits);
        }
        return value == check ? static_cast<int>(value) : -1;
    }

private:
    int width_;
    MarkerPlace place_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    std::uint8_t damage_event_ = 0;
    xcb_damage_damage_t damage_ = XCB_NONE;
    xcb_shm_seg_t segment_ = XCB_NONE;
    std::size_t bytes_ = 0;
    std::uint32_t* row_ = nullptr;
};

// Begin and end (steady ns) of every timed frame of one stage, from the
// probe's stats lines (--frame-times), sorted by end.
using Span = std::pair<std::int64_t, std::int64_t>;
std::vector<Span> stage_spans(const std::vector<nlohmann::json>& stats, const char* name) {
    std::vector<Span> out;
    for (const nlohmann::json& line : stats) {
        if (!line.contains("stageTimesNs") || !line["stageTimesNs"].contains(name)) continue;
        for (const nlohmann::json& pair : line["stageTimesNs"][name])
            out.emplace_back(pair.at(0).get<std::int64_t>(), pair.at(1).get<std::int64_t>());
    }
    std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.second < b.second; });
    return out;
}

// The latest span that ended at or before `t`; null when none did.
const Span* ended_by(const std::vector<Span>& spans, std::int64_t t) {
    const auto it =
        std::upper_bound(spans.begin(), spans.end(), t, [](std::int64_t v, const Span& s) { return v < s.second; });
    return it == spans.begin() ? nullptr : &*(it - 1);
}

// Where a frame's time went, followed back from its sighting.
enum Stage : std::size_t {
    kAckedToCapture,
    kCaptureToSent,
    kSentToArrived,
    kArrivedToSink,
    kSinkToPainted,
    kPaintedToSeen,
    kStageCount
};
constexpr const char* kStageNames[kStageCount] = {"acked → capture", "capture → sent", "sent → arrived",
                                                  "arrived → sink",  "sink → painted", "painted → seen"};

// A counter's rate per second over the stats lines written between `from`
// and `to` (steady ns); 0 without two such lines.
double counter_rate(const std::vector<nlohmann::json>& stats, const char* counter, std::int64_t from, std::int64_t to) {
    const nlohmann::json* first = nullptr;
    const nlohmann::json* last = nullptr;
    for (const nlohmann::json& line : stats) {
        const std::int64_t t = line.value("steadyNs", std::int64_t{0});
        if (t < from || t > to || !line.contains(counter)) continue;
        if (first == nullptr) first = &line;
        last = &line;
    }
    if (first == nullptr || first == last) return 0;
    const double seconds =
        static_cast<double>(last->value("steadyNs", std::int64_t{0}) - first->value("steadyNs", std::int64_t{0})) / 1e9;
    return static_cast<double>((*last)[counter].get<std::uint64_t>() - (*first)[counter].get<std::uint64_t>()) /
           seconds;
}

struct RunResult {
    double p50 = 0, p95 = 0, p99 = 0, fps = 0, host_cores = 0, viewer_cores = 0;
    double captured_fps = 0, decoded_fps = 0, painted_fps = 0;
    // The viewer's incomplete frames, frames dropped from its backlog and
    // key frame requests, per second.
    double incomplete_per_second = 0, backlog_drops_per_second = 0, keyframe_requests_per_second = 0;
    std::size_t shown = 0;
    int frames = 0;
    std::array<double, kStageCount> stage_p50{}, stage_p95{};
    std::size_t traced = 0;  // sightings whose whole way was found
};

struct RunSettings {
    int height = 1080, rate = 60, seconds = 10;
    bool typing = false;
};

std::optional<RunResult> run(const RunSettings& settings, std::mt19937& random) {
    const int height = settings.height, rate = settings.rate, seconds = settings.seconds;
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

    // The painter starts at a random phase of its 60 Hz.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 16'666)(random)));
    std::vector<std::string> scene_args = {ZERAV_PROBE, "scene", "--marker", "--seconds", std::to_string(seconds + 60)};
    if (settings.typing) scene_args.emplace_back("--typing");
    const pid_t scene = spawn(scene_args, host_desk.display(), scene_log);
    if (!wait_for_line(scene_log, "scene", 20s)) {
        std::fprintf(stderr, "the scene did not start\n");
        ::kill(scene, SIGTERM);
        ::waitpid(scene, nullptr, 0);
        return std::nullopt;
    }
    const nlohmann::json marker = log_lines(scene_log, "scene").at(0).at("marker");
    const MarkerPlace place{marker.at("x").get<int>(), marker.at("y").get<int>(), marker.at("cellWidth").get<int>(),
                            marker.at("cellHeight").get<int>(), marker.at("bits").get<int>()};
    const std::string total = std::to_string(seconds + 3);
    const pid_t host = spawn({ZERAV_PROBE, "host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port,
                              "--discovery-port", discovery, "--width", std::to_string(width), "--fps",
                              std::to_string(rate), "--seconds", total, "--frame-times"},
                             host_desk.display(), host_log);
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery));
    const pid_t viewer = spawn({ZERAV_PROBE, "viewer", "--bind", "127.0.0.1", "--profile", folder.string() + "/viewer",
                                "--code", code, "--host", "127.0.0.1", "--port", port, "--discovery-port", discovery,
                                "--window", "--fullscreen", "--seconds", total, "--frame-times"},
                               viewer_desk.display(), viewer_log);

    MarkerReader reader(viewer_desk.display(), width, place);
    // Wait until a marker shows: the session is up.
    const auto give_up = Clock::now() + 30s;
    while (reader.next(5ms) < 0 && Clock::now() < give_up) {}

    // Each new count the reader sees, with the time it saw it.
    std::vector<std::pair<int, std::int64_t>> sightings;
    const double host_cpu0 = cpu_seconds(host), viewer_cpu0 = cpu_seconds(viewer);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    const std::int64_t start_ns = start.time_since_epoch().count();
    const std::int64_t end_ns = end.time_since_epoch().count();
    int last = -1;
    while (Clock::now() < end) {
        const int n = reader.next(5ms);
        if (n < 0 || n == last) continue;
        last = n;
        sightings.emplace_back(n, Clock::now().time_since_epoch().count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    RunResult r;
    r.host_cores = (cpu_seconds(host) - host_cpu0) / elapsed;
    r.viewer_cores = (cpu_seconds(viewer) - viewer_cpu0) / elapsed;
    for (const pid_t pid : {host, viewer, scene}) ::kill(pid, SIGTERM);
    for (const pid_t pid : {host, viewer, scene}) ::waitpid(pid, nullptr, 0);

    const std::vector<nlohmann::json> host_stats = log_lines(host_log, "stats");
    const std::vector<nlohmann::json> viewer_stats = log_lines(viewer_log, "stats");
    r.captured_fps = counter_rate(host_stats, "capturedFrames", start_ns, end_ns);
    r.decoded_fps = counter_rate(viewer_stats, "decodedFrames", start_ns, end_ns);
    r.painted_fps = counter_rate(viewer_stats, "painted", start_ns, end_ns);
    r.incomplete_per_second = counter_rate(viewer_stats, "incompleteFrames", start_ns, end_ns);
    r.backlog_drops_per_second = counter_rate(viewer_stats, "videoBacklogDrops", start_ns, end_ns);
    r.keyframe_requests_per_second = counter_rate(viewer_stats, "recoveryRequests", start_ns, end_ns);
    const std::vector<Span> sent = stage_spans(host_stats, "hostCaptureToSent");
    const std::vector<Span> sunk = stage_spans(viewer_stats, "viewerReceivedToSink");
    const std::vector<Span> painted = stage_spans(viewer_stats, "viewerSinkToPainted");

    // Each sighting against the newest acknowledged paint of its count before
    // it, and followed back: the paint that showed it, the frame handed to the
    // sink before that paint, the frame sent before that one arrived.
    std::map<int, std::vector<std::int64_t>> acked;
    for (const nlohmann::json& line : log_lines(scene_log, "marker"))
        acked[line.value("count", -1)].push_back(line.value("ackedNs", std::int64_t{0}));
    std::vector<double> latency;
    std::array<std::vector<double>, kStageCount> stages;
    for (const auto& [count, seen] : sightings) {
        const auto it = acked.find(count);
        if (it == acked.end()) continue;
        std::int64_t best = 0;
        for (const std::int64_t t : it->second)
            if (t <= seen && t > best) best = t;
        if (best == 0 || seen - best >= 1'000'000'000) continue;
        latency.push_back(static_cast<double>(seen - best) / 1e6);
        const Span* paint = ended_by(painted, seen);
        const Span* sink = paint ? ended_by(sunk, paint->first) : nullptr;
        const Span* send = sink ? ended_by(sent, sink->first) : nullptr;
        if (!send || send->first < best - 100'000'000) continue;
        const std::int64_t marks[kStageCount + 1] = {best,         send->first,   send->second, sink->first,
                                                     sink->second, paint->second, seen};
        for (std::size_t i = 0; i < kStageCount; ++i)
            stages[i].push_back(static_cast<double>(marks[i + 1] - marks[i]) / 1e6);
        ++r.traced;
    }
    r.shown = latency.size();
    r.fps = static_cast<double>(latency.size()) / elapsed;
    r.frames = static_cast<int>(elapsed * rate + 0.5);
    r.p50 = percentile(latency, 0.5);
    r.p95 = percentile(latency, 0.95);
    r.p99 = percentile(latency, 0.99);
    for (std::size_t i = 0; i < kStageCount; ++i) {
        r.stage_p50[i] = percentile(stages[i], 0.5);
        r.stage_p95[i] = percentile(stages[i], 0.95);
    }
    if (latency.empty()) return std::nullopt;
    return r;
}

void print_run(const RunSettings& settings, int index, int runs, const RunResult& r) {
    std::printf(
        "%dp%d %s, run %d/%d: %zu of %d frames shown; glass-to-glass p50 %.1f ms, p95 %.1f ms, p99 %.1f ms; "
        "%.1f frames/s shown (host captured %.1f, viewer decoded %.1f, painted %.1f); host CPU %.2f cores, "
        "viewer CPU %.2f cores\n",
        settings.height, settings.rate, settings.typing ? "typing" : "motion", index, runs, r.shown, r.frames, r.p50,
        r.p95, r.p99, r.fps, r.captured_fps, r.decoded_fps, r.painted_fps, r.host_cores, r.viewer_cores);
    std::printf(
        "  viewer per second: %.1f incomplete frames, %.1f dropped from its backlog, %.1f key frames asked for\n",
        r.incomplete_per_second, r.backlog_drops_per_second, r.keyframe_requests_per_second);
    std::printf("  stages (p50 / p95 ms, %zu frames followed):", r.traced);
    for (std::size_t i = 0; i < kStageCount; ++i)
        std::printf("%s %s %.1f / %.1f", i == 0 ? "" : ";", kStageNames[i], r.stage_p50[i], r.stage_p95[i]);
    std::printf("\n");
    std::fflush(stdout);
}

int measure(const RunSettings& settings, int runs, std::mt19937& random) {
    std::vector<RunResult> results;
    int failed = 0;
    for (int i = 1; i <= runs; ++i) {
        const std::optional<RunResult> r = run(settings, random);
        if (!r) {
            std::printf("%dp%d run %d/%d: nothing was seen\n", settings.height, settings.rate, i, runs);
            ++failed;
            continue;
        }
        print_run(settings, i, runs, *r);
        results.push_back(*r);
    }
    if (results.empty()) return 1;
    std::vector<double> p50, p95, fps, host;
    for (const RunResult& r : results) {
        p50.push_back(r.p50);
        p95.push_back(r.p95);
        fps.push_back(r.fps);
        host.push_back(r.host_cores);
    }
    const double worst_p50 = *std::max_element(p50.begin(), p50.end());
    const double worst_p95 = *std::max_element(p95.begin(), p95.end());
    const double lowest_fps = *std::min_element(fps.begin(), fps.end());
    const double most_host = *std::max_element(host.begin(), host.end());
    if (results.size() > 1) {
        std::printf(
            "%dp%d %s, %zu runs: worst run p50 %.1f ms, worst run p95 %.1f ms; median run p50 %.1f ms, "
            "p95 %.1f ms; lowest %.1f frames/s; host CPU at most %.2f cores\n",
            settings.height, settings.rate, settings.typing ? "typing" : "motion", results.size(), worst_p50, worst_p95,
            percentile(p50, 0.5), percentile(p95, 0.5), lowest_fps, most_host);
    }
    std::printf(
        "{\"height\":%d,\"rate\":%d,\"scene\":\"%s\",\"runs\":%zu,\"worst_p50_ms\":%.2f,\"worst_p95_ms\":%.2f,"
        "\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"fps\":%.1f,\"host_cpu_cores\":%.2f}\n",
        settings.height, settings.rate, settings.typing ? "typing" : "motion", results.size(), worst_p50, worst_p95,
        percentile(p50, 0.5), percentile(p95, 0.5), lowest_fps, most_host);
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> heights = {720, 1080};
    RunSettings settings;
    int runs = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string text = argv[i + 1];
        const int value = std::atoi(argv[i + 1]);
        if (arg == "--height" && (value == 720 || value == 1080))
            heights = {value};
        else if (arg == "--rate" && value == 60)
            settings.rate = value;
        else if (arg == "--seconds" && value > 0 && value <= 600)
            settings.seconds = value;
        else if (arg == "--scene" && (text == "motion" || text == "typing"))
            settings.typing = text == "typing";
        else if (arg == "--runs" && value > 0 && value <= 100)
            runs = value;
        else {
            std::fprintf(stderr,
                         "usage: session_latency_bench [--height 720|1080] [--rate 60] [--seconds S] "
                         "[--scene motion|typing] [--runs N]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "session_latency_bench: %s needs a value\n", argv[argc - 1]);
        return 2;
    }
    std::mt19937 random(std::random_device{}());
    int code = 0;
    for (const int height : heights) {
        settings.height = height;
        code |= measure(settings, runs, random);
    }
    return code;
}
