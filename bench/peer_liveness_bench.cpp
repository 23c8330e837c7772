// Holds one loaded WebRTC session between two Peers on 127.0.0.1 for a while
// and reports whether it stayed up: full-rate video (1920x1080 at 60 frames a
// second, about 25 Mbit/s with a key frame every second), control messages
// both ways every five seconds (the RTCP reports are what must keep the
// session alive), and every core kept busy by spinning threads.
// The transport reports a silent peer as a closed connection, so a session
// that ends here is a false alarm of that check (or a real fault).
//
// usage: peer_liveness_bench [SECONDS=180] [BUSY_THREADS=cores]
// Exit code 0 when the session stayed open, 1 otherwise.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/peer/peer.hpp"

namespace {

using namespace remote;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr int kFps = 60;
constexpr std::size_t kKeyFrameBytes = 300'000;
constexpr std::size_t kFrameBytes = 48'000;

struct Side {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> description;
    bool opened = false;
    std::optional<std::string> ended;  // "closed" or the error text
    std::atomic<std::uint64_t> frames{0}, bytes{0}, control{0};
    std::unique_ptr<peer::Peer> peer;

    void start(std::uint32_t role) {
        peer::PeerOptions o;
        o.role = role;
        o.bind_address = "127.0.0.1";
        o.profile_level_id = "42e034";
        o.width = 1920;
        o.height = 1080;
        o.fps = kFps;
        peer::PeerCallbacks c;
        c.on_local_description = [this](std::string sdp) { set([&] { description = std::move(sdp); }); };
        c.on_opened = [this](peer::Bytes32) { set([&] { opened = true; }); };
        c.on_video = [this](peer::ReceivedVideo v) {
            ++frames;
            bytes += v.bytes.size();
        };
        c.on_control = [this](std::vector<std::uint8_t>) { ++control; };
        c.on_error = [this](std::string e) { set([&] { ended = "error: " + e; }); };
        c.on_closed = [this] { set([&] { ended = "closed"; }); };
        peer = std::make_unique<peer::Peer>(o, std::move(c));
    }
    template <class F>
    void set(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    template <class P>
    bool wait(P&& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, predicate);
    }
    std::optional<std::string> end() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

// One access unit: parameter sets and an IDR slice, or one predicted slice.
// No payload byte is zero, so no start code hides inside a unit.
std::vector<std::uint8_t> access_unit(int index) {
    std::vector<std::uint8_t> au;
    auto nal = [&](std::uint8_t header, std::size_t size) {
        au.insert(au.end(), {0, 0, 0, 1, header});
        for (std::size_t i = 1; i < size; ++i) au.push_back(static_cast<std::uint8_t>(1 + (i * 31 + index * 7) % 255));
    };
    if (index % kFps == 0) {
        nal(0x67, 12);
        nal(0x68, 4);
        nal(0x65, kKeyFrameBytes);
    } else {
        nal(0x41, kFrameBytes);
    }
    return au;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 180;
    const int busy = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());

    Side host, viewer;
    host.start(peer::kPeerRoleHost);
    viewer.start(peer::kPeerRoleViewer);
    host.peer->start_offer();
    if (!host.wait([&] { return host.description.has_value(); })) return 1;
    viewer.peer->accept_offer(*host.description);
    if (!viewer.wait([&] { return viewer.description.has_value(); })) return 1;
    host.peer->accept_answer(*viewer.description);
    if (!host.wait([&] { return host.opened || host.ended; }) || !viewer.wait([&] { return viewer.opened || viewer.ended; })) {
        std::fprintf(stderr, "the session did not open\n");
        return 1;
    }
    viewer.peer->accept_video(true);

    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i) {
        spinners.emplace_back([&] {
            volatile std::uint64_t x = 1;
            while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
        });
    }

    std::vector<std::vector<std::uint8_t>> units;
    for (int i = 0; i < kFps; ++i) units.push_back(access_unit(i));
    const std::vector<std::uint8_t> message{0x52, 0x43, 0x53, 0x34, 0, 0, 0, 0};

    const auto start = steady_clock::now();
    auto next_frame = start;
    auto next_report = start + 10s;
    std::uint64_t sent_bytes = 0;
    std::optional<std::string> ended;
    for (int frame = 0; steady_clock::now() - start < seconds * 1s; ++frame) {
        next_frame += microseconds(1'000'000 / kFps);
        std::this_thread::sleep_until(next_frame);
        if ((ended = host.end()) || (ended = viewer.end())) break;
        media::EncodedPacket packet;
        packet.bytes = units[frame % kFps];
        packet.time = std::int64_t{frame} * 10'000'000 / kFps;
        packet.keyframe = frame % kFps == 0;
        sent_bytes += packet.bytes.size();
        try {
            host.peer->send_video(packet);
            if (frame % (kFps * 5) == 0) {
                host.peer->send_control(message);
                viewer.peer->send_control(message);
            }
        } catch (const std::exception& e) {
            ended = std::string("send: ") + e.what();
            break;
        }
        if (steady_clock::now() >= next_report) {
            next_report += 10s;
            const double t = duration<double>(steady_clock::now() - start).count();
            std::printf("%6.0f s: sent %.1f Mbit/s, viewer got %llu frames (%.1f Mbit/s), control %llu/%llu\n", t,
                        sent_bytes * 8 / t / 1e6, static_cast<unsigned long long>(viewer.frames.load()),
                        viewer.bytes.load() * 8 / t / 1e6, static_cast<unsigned long long>(host.control.load()),
                        static_cast<unsigned long long>(viewer.control.load()));
            std::fflush(stdout);
        }
    }
    stop = true;
    for (auto& t : spinners) t.join();
    const double t = duration<double>(steady_clock::now() - start).count();
    if (ended) {
        std::printf("session ended after %.1f s: %s\n", t, ended->c_str());
        return 1;
    }
    std::printf("session stayed open for %.0f s with %d busy threads\n", t, busy);
    host.peer.reset();
    viewer.peer.reset();
    return 0;
}
