// Capture-to-sink latency and frame rate of a whole session: a host engine on
// a private Xvfb and a viewer engine in the same process, connected over
// 127.0.0.1 by real WebRTC. The host's desktop is 1920x1080. A painter draws a frame counter as large black and
// white cells every 16.7 ms and notes when the X server acknowledged it; the
// viewer's sink reads the counter back from each frame and notes the time.
// Prints p50/p95 of the latency, the frames per second handed to the sink,
// the CPU of the process and of its busiest threads, and as the last line of
// each configuration one JSON object.
//
//   session_video_bench [--height 720|1080] [--rate 30|60] [--seconds S]
//   (default: both heights at both rates, 5 s each)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_desktop.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace xt = remote::media::testing;

constexpr int kCells = 16;  // bits of the counter, one vertical band each

// Times at which the X server had each counter value; read by the sink.
struct Timeline {
    std::mutex mutex;
    std::map<std::uint32_t, Clock::time_point> painted;
    std::vector<double> latency_ms;
    std::uint32_t last_seen = 0xFFFFFFFF;
    std::uint64_t frames = 0;
    std::uint64_t unreadable = 0;
    bool measuring = false;
};

std::uint32_t read_counter(const remote::media::GpuFrame& frame, bool& readable) {
    const auto pixels = frame.texture->slice(frame.subresource);
    const std::uint32_t pitch = frame.texture->row_pitch();
    std::uint32_t value = 0;
    readable = true;
    for (int i = 0; i < kCells; ++i) {
        const std::uint32_t x = static_cast<std::uint32_t>((2 * i + 1) * static_cast<int>(frame.width) / (2 * kCells));
        const std::uint32_t y = frame.height / 2;
        const std::size_t o = std::size_t{y} * pitch + std::size_t{x} * 4;
        const int luma = (pixels[o] + pixels[o + 1] + pixels[o + 2]) / 3;
        if (luma > 40 && luma < 215) readable = false;
        if (luma >= 128) value |= 1u << i;
    }
    return value;
}

// Draws the counter every 16.7 ms until stopped.
void paint(const std::string& display, Timeline& timeline, std::stop_token stop) {
    remote::media::X11Connection x(display);
    const int w = x.screen().width_in_pixels, h = x.screen().height_in_pixels;
    const xcb_window_t window = xt::paint_window(x.get(), x.screen(), 0, 0, w, h, 0x000000);
    xcb_connection_t* c = x.get();
    const xcb_gcontext_t white = xcb_generate_id(c), black = xcb_generate_id(c);
    const std::uint32_t white_value = 0xFFFFFF, black_value = 0;
    xcb_create_gc(c, white, window, XCB_GC_FOREGROUND, &white_value);
    xcb_create_gc(c, black, window, XCB_GC_FOREGROUND, &black_value);
    const auto interval = std::chrono::nanoseconds(16'666'667);
    auto next = Clock::now();
    for (std::uint32_t n = 1; !stop.stop_requested(); ++n) {
        const std::uint32_t value = n & 0xFFFF;
        std::vector<xcb_rectangle_t> ones, zeros;
        for (int i = 0; i < kCells; ++i) {
            const xcb_rectangle_t r{static_cast<std::int16_t>(i * w / kCells), 0,
                                    static_cast<std::uint16_t>((i + 1) * w / kCells - i * w / kCells),
                                    static_cast<std::uint16_t>(h)};
            ((value >> i) & 1 ? ones : zeros).push_back(r);
        }
        xcb_poly_fill_rectangle(c, window, white, static_cast<std::uint32_t>(ones.size()), ones.data());
        xcb_poly_fill_rectangle(c, window, black, static_cast<std::uint32_t>(zeros.size()), zeros.data());
        xt::x11_sync(c);
        const auto acknowledged = Clock::now();
        {
            std::lock_guard lock(timeline.mutex);
            timeline.painted[value] = acknowledged;
            if (timeline.painted.size() > 4096) timeline.painted.erase(timeline.painted.begin());
        }
        next += interval;
        const auto now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(next);
    }
}

// CPU seconds of every thread of this process, by thread name.
std::map<std::string, double> thread_cpu() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::vector<std::string> fields;
        while (rest >> field) fields.push_back(field);
        if (fields.size() < 13) continue;
        out[name + "/" + entry.path().filename().string()] = (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    }
    return out;
}

double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

bool run(std::uint32_t height, std::uint32_t rate, double seconds) {
    // A 1080p desktop; the 720 stream scales it down.
    xt::PrivateXServer x(1920, 1080);
    char pattern[] = "/tmp/session-video-bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    const fs::path root = pattern;
    const auto identity = [&](const std::string& name) {
        return std::make_shared<remote::identity::DeviceIdentity>(
            root / name, remote::identity::UserProtection(root / (name + "-keys")));
    };
    auto timeline = std::make_shared<Timeline>();
    std::jthread painter([&](std::stop_token stop) { paint(x.display(), *timeline, stop); });

    SessionPlatform host_platform;
    host_platform.x_display = x.display();
    auto host =
        std::make_unique<SessionEngine>([](remote::media::GpuFrame, Clock::time_point) {}, 1, std::move(host_platform));
    auto viewer = std::make_unique<SessionEngine>(
        [timeline](remote::media::GpuFrame frame, Clock::time_point) {
            const auto now = Clock::now();
            bool readable = false;
            const std::uint32_t value = read_counter(frame, readable);
            std::lock_guard lock(timeline->mutex);
            if (!timeline->measuring) return;
            ++timeline->frames;
            if (!readable) {
                ++timeline->unreadable;
                return;
            }
            if (value == timeline->last_seen) return;  // the same picture again
            timeline->last_seen = value;
            const auto it = timeline->painted.find(value);
            if (it != timeline->painted.end()) {
                timeline->latency_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            }
        },
        1, SessionPlatform{});

    const auto host_identity = identity("host");
    const std::uint16_t port = remote::engine::test_ports::free_loopback_port();
    SessionOptions h;
    h.port = port;
    h.identity = host_identity;
    h.auto_confirm = true;
    h.width = height * 16 / 9;
    h.fps = rate;
    h.metrics_path = root / "1-host.json";
    SessionOptions v;
    v.host = false;
    v.port = port;
    v.identity = identity("viewer");
    v.auto_confirm = true;
    v.target_code = host_identity->device_code();
    v.metrics_path = root / "2-viewer.json";

    const auto wait = [](SessionEngine& e, auto done) {
        const auto end = Clock::now() + std::chrono::seconds(30);
        for (;;) {
            SessionStatus s = e.snapshot();
            if (done(s) || !s.running || Clock::now() > end) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    host->start(h);
    wait(*host, [](const SessionStatus& s) { return s.phase == "listening"; });
    viewer->start(v);
    const SessionStatus approvable = wait(*host, [](const SessionStatus& s) { return s.can_approve; });
    if (!approvable.can_approve) {
        std::fprintf(stderr, "host did not reach approval: %s\n", approvable.error.c_str());
        return false;
    }
    host->accept_permissions(approvable.request_id, false, false, 0);
    const SessionStatus first = wait(*viewer, [](const SessionStatus& s) { return s.decoded_frames > 10; });
    if (first.decoded_frames <= 10) {
        std::fprintf(stderr, "no video: %s / %s\n", first.error.c_str(), host->snapshot().error.c_str());
        return false;
    }

    const SessionStatus h0 = host->snapshot();
    const auto threads0 = thread_cpu();
    const double cpu0 = process_cpu_seconds();
    const auto start = Clock::now();
    {
        std::lock_guard lock(timeline->mutex);
        timeline->measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    {
        std::lock_guard lock(timeline->mutex);
        timeline->measuring = false;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu0;
    const auto threads1 = thread_cpu();
    const SessionStatus h1 = host->snapshot();
    const SessionStatus v1 = viewer->snapshot();

    std::vector<double> latency;
    std::uint64_t frames = 0, unreadable = 0;
    {
        std::lock_guard lock(timeline->mutex);
        latency = timeline->latency_ms;
        frames = timeline->frames;
        unreadable = timeline->unreadable;
    }
    const double fps = static_cast<double>(frames) / elapsed;
    const double p50 = percentile(latency, 0.5), p95 = percentile(latency, 0.95);
    std::printf(
        "%up%u: frames=%llu fps=%.2f p50=%.2f ms p95=%.2f ms max=%.2f ms samples=%zu unreadable=%llu "
        "captured=%.2f/s sent_kbit=%.0f/s incomplete=%llu recovery=%llu cpu=%.2f cores\n",
        height, rate, static_cast<unsigned long long>(frames), fps, p50, p95, percentile(latency, 1.0), latency.size(),
        static_cast<unsigned long long>(unreadable),
        static_cast<double>(h1.captured_frames - h0.captured_frames) / elapsed,
        static_cast<double>(h1.sent_h264_bytes - h0.sent_h264_bytes) * 8 / 1000 / elapsed,
        static_cast<unsigned long long>(v1.incomplete_frames), static_cast<unsigned long long>(v1.recovery_requests),
        cpu / elapsed);
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, total] : threads1) {
        const auto before = threads0.find(name);
        busiest.emplace_back(total - (before == threads0.end() ? 0.0 : before->second), name);
    }
    std::sort(busiest.rbegin(), busiest.rend());
    std::printf("  threads (cores):");
    for (std::size_t i = 0; i < busiest.size() && i < 8; ++i) {
        std::printf(" %s=%.2f", busiest[i].second.c_str(), busiest[i].first / elapsed);
    }
    std::printf("\n{\"height\":%u,\"rate\":%u,\"p50_ms\":%.2f,\"p95_ms\":%.2f,\"fps\":%.2f}\n", height, rate, p50, p95,
                fps);
    std::fflush(stdout);

    viewer->stop();
    host->stop();
    painter.request_stop();
    painter.join();
    std::error_code ec;
    fs::remove_all(root, ec);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint32_t> heights = {720, 1080}, rates = {30, 60};
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--height" && (value == "720" || value == "1080")) {
            heights = {static_cast<std::uint32_t>(std::stoul(value))};
        } else if (name == "--rate" && (value == "30" || value == "60")) {
            rates = {static_cast<std::uint32_t>(std::stoul(value))};
        } else if (name == "--seconds") {
            seconds = std::stod(value);
        } else {
            std::fprintf(stderr, "usage: %s [--height 720|1080] [--rate 30|60] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    bool ok = true;
    for (const std::uint32_t height : heights) {
        for (const std::uint32_t rate : rates) ok = run(height, rate, seconds) && ok;
    }
    return ok ? 0 : 1;
}
