// test-labels: e2e
// Video through two session engines in one process over real webrtcbin on
// 127.0.0.1: the host captures a private Xvfb that the test draws on with its
// own xcb client, the viewer's frame sink reads the pictures back.

#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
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
#include "testing/temp_folder.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::engine;
using namespace remote::lan;
namespace fs = std::filesystem;
namespace xt = remote::media::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t free_tcp_port() { return remote::engine::test_ports::free_loopback_port(); }

using Rgb = std::array<int, 3>;

Rgb rgb_of(std::uint32_t colour) {
    return {static_cast<int>(colour >> 16 & 0xFF), static_cast<int>(colour >> 8 & 0xFF),
            static_cast<int>(colour & 0xFF)};
}

bool near(const Rgb& a, const Rgb& b) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > 12) return false;
    }
    return true;
}

// What the viewer's sink saw: the colour at three points of every frame.
struct SinkRecord {
    std::mutex mutex;
    std::vector<std::array<Rgb, 3>> samples;  // centre, top-left, bottom-right
    std::vector<std::int64_t> times;          // media time of each frame
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::atomic<bool> block_once{false};

    void take(const remote::media::GpuFrame& frame) {
        if (block_once.exchange(false)) std::this_thread::sleep_for(300ms);
        const auto pixels = frame.texture->slice(frame.subresource);
        const std::uint32_t pitch = frame.texture->row_pitch();
        const auto at = [&](std::uint32_t x, std::uint32_t y) {
            const std::size_t o = std::size_t{y} * pitch + std::size_t{x} * 4;
            return Rgb{pixels[o + 2], pixels[o + 1], pixels[o]};
        };
        std::lock_guard lock(mutex);
        width = frame.width;
        height = frame.height;
        samples.push_back({at(frame.width / 2, frame.height / 2), at(4, 4), at(frame.width - 5, frame.height - 5)});
        times.push_back(frame.time);
    }
    // How many streams the media times show: each starts at 0 and then only
    // grows; -1 when a time goes back within a stream.
    int streams() {
        std::lock_guard lock(mutex);
        int count = 0;
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (times[i] == 0) {
                ++count;
            } else if (i == 0 || times[i] <= times[i - 1]) {
                return -1;
            }
        }
        return count;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    // Whether a frame from `from` on showed `colour` at all three points.
    bool saw(std::size_t from, std::uint32_t colour) {
        std::lock_guard lock(mutex);
        for (std::size_t i = from; i < samples.size(); ++i) {
            const auto& s = samples[i];
            if (near(s[0], rgb_of(colour)) && near(s[1], rgb_of(colour)) && near(s[2], rgb_of(colour))) return true;
        }
        return false;
    }
};

// The test's own drawing client: one full-screen window it fills.
class Painter {
public:
    explicit Painter(const std::string& display, int width, int height) : x_(display), width_(width), height_(height) {
        window_ = xt::paint_window(x_.get(), x_.screen(), 0, 0, width, height, 0x000000);
    }
    ~Painter() { stop(); }
    void fill(std::uint32_t colour) { xt::fill_window(x_.get(), window_, width_, height_, colour); }
    // Paints a rectangle of the window (the server has it when this returns).
    void fill_rect(int x, int y, int w, int h, std::uint32_t colour) {
        const xcb_gcontext_t gc = xcb_generate_id(x_.get());
        xcb_create_gc(x_.get(), gc, window_, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                   static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
        xcb_poly_fill_rectangle(x_.get(), window_, gc, 1, &rect);
        xcb_free_gc(x_.get(), gc);
        xt::x11_sync(x_.get());
    }
    // Changes the whole screen every `period` on a thread of its own.
    void start(std::chrono::microseconds period) {
        running_ = true;
        thread_ = std::thread([this, period] {
            std::uint32_t n = 0;
            while (running_) {
                fill(++n % 2 ? 0x204060 : 0x604020);
                std::this_thread::sleep_for(period);
            }
        });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    xcb_connection_t* connection() { return x_.get(); }
    xcb_window_t root() { return x_.root(); }

private:
    remote::media::X11Connection x_;
    int width_;
    int height_;
    xcb_window_t window_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The stage times one side's engine reported.
struct StageLog {
    struct Entry {
        VideoStage stage;
        Clock::time_point begin, end;
    };
    std::function<void(VideoStage, Clock::time_point, Clock::time_point)> hook() {
        return [this](VideoStage stage, Clock::time_point begin, Clock::time_point end) {
            std::lock_guard lock(mutex);
            entries.push_back({stage, begin, end});
        };
    }
    std::vector<Entry> taken() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::vector<Entry> entries;
};

class VideoE2eTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "metrics");
        host_identity = make_identity("host");
        viewer_identity = make_identity("viewer");
    }
    void TearDown() override {
        if (viewer) viewer->stop();
        if (host) host->stop();
        host.reset();
        viewer.reset();
    }

    std::shared_ptr<remote::identity::DeviceIdentity> make_identity(const std::string& name) {
        return std::make_shared<remote::identity::DeviceIdentity>(
            root / name, remote::identity::UserProtection(root / (name + "-keys")));
    }

    // Starts host (on `x_display`, `width` and `fps` as its options) and
    // viewer, approves viewing and waits until both are active and the first
    // frame reached the sink.
    void start_session(const std::string& x_display, std::uint32_t width = 1280, std::uint32_t fps = 30) {
        SessionPlatform host_platform;
        host_platform.x_display = x_display;
        host_platform.video_stage = host_stages->hook();
        host = std::make_unique<SessionEngine>([](remote::media::GpuFrame, Clock::time_point) {}, 1,
                                               std::move(host_platform));
        auto record = sink;
        SessionPlatform viewer_platform;
        viewer_platform.video_stage = viewer_stages->hook();
        viewer = std::make_unique<SessionEngine>(
            [record](remote::media::GpuFrame frame, Clock::time_point) { record->take(frame); }, 1,
            std::move(viewer_platform));
        port = free_tcp_port();
        SessionOptions h;
        h.port = port;
        h.identity = host_identity;
        h.auto_confirm = true;
        h.width = width;
        h.fps = fps;
        h.metrics_path = root / "metrics" / "1-host.json";
        SessionOptions v;
        v.host = false;
        v.port = port;
        v.identity = viewer_identity;
        v.auto_confirm = true;
        v.target_code = host_identity->device_code();
        v.metrics_path = root / "metrics" / "2-viewer.json";
        host->start(h);
        ASSERT_EQ(wait_for(*host, [](const SessionStatus& s) { return s.phase == "listening" || !s.running; }).phase,
                  "listening");
        viewer->start(v);
        const SessionStatus a = wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
        ASSERT_TRUE(a.can_approve) << a.error;
        host->accept_permissions(a.request_id, false, false, 0);
        const SessionStatus vs =
            wait_for(*viewer, [](const SessionStatus& s) { return s.decoded_frames > 0 || !s.running; });
        ASSERT_GT(vs.decoded_frames, 0u) << vs.phase << " " << vs.error;
        ASSERT_EQ(host->snapshot().phase, "active");
    }

    static SessionStatus wait_for(SessionEngine& engine, const std::function<bool(const SessionStatus&)>& done,
                                  std::chrono::seconds limit = 30s) {
        const auto end = Clock::now() + limit;
        for (;;) {
            SessionStatus s = engine.snapshot();
            if (done(s) || Clock::now() > end) return s;
            std::this_thread::sleep_for(2ms);
        }
    }
    bool wait_seen(std::size_t from, std::uint32_t colour) {
        const auto end = Clock::now() + 20s;
        while (Clock::now() < end) {
            if (sink->saw(from, colour)) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    test_support::TempFolder temp_{"video-e2e"};
    std::filesystem::path root = temp_.path();
    std::uint16_t port = 0;
    std::shared_ptr<remote::identity::DeviceIdentity> host_identity, viewer_identity;
    std::shared_ptr<SinkRecord> sink = std::make_shared<SinkRecord>();
    std::shared_ptr<StageLog> host_stages = std::make_shared<StageLog>(), viewer_stages = std::make_shared<StageLog>();
    std::unique_ptr<SessionEngine> host, viewer;
};

TEST_F(VideoE2eTest, DrawnColoursArriveAndTheCountersAgree) {
    xt::PrivateXServer x(1920, 1080);
    Painter painter(x.display(), 1920, 1080);
    ASSERT_NO_FATAL_FAILURE(start_session(x.display()));
    for (const std::uint32_t colour : {0xE02010u, 0x10C040u, 0x2030F0u, 0xF0F0F0u}) {
        const std::size_t from = sink->count();
        painter.fill(colour);
        EXPECT_TRUE(wait_seen(from, colour)) << std::hex << colour;
    }
    EXPECT_EQ(sink->width, 1280u);
    EXPECT_EQ(sink->height, 720u);

    // Still screen: everything sent arrives and nothing new is captured.
    // The host's status to compare with is one it published after sending
    // the last picture the sink has: each side publishes its status at the
    // end of a pass of its session thread, so a status taken as soon as the
    // sink has the picture can still be the host's from before it captured
    // that picture.
    const std::size_t shown = sink->count();
    const SessionStatus decoded = wait_for(*viewer, [&](const SessionStatus& s) { return s.decoded_frames >= shown; });
    const SessionStatus h =
        wait_for(*host, [&](const SessionStatus& s) { return s.sent_access_units >= decoded.received_access_units; });
    ASSERT_GE(decoded.decoded_frames, shown);
    ASSERT_GE(h.sent_access_units, decoded.received_access_units);
    const SessionStatus v =
        wait_for(*viewer, [&](const SessionStatus& s) { return s.received_access_units >= h.sent_access_units; });
    // A still spell to watch, not a wait for anything: a loaded machine only
    // makes the host do less in it.
    std::this_thread::sleep_for(300ms);
    const SessionStatus h2 = host->snapshot();
    const SessionStatus v2 = viewer->snapshot();
    EXPECT_EQ(h2.captured_frames, h.captured_frames);
    EXPECT_EQ(v2.received_access_units, h2.sent_access_units);
    EXPECT_GE(h2.captured_frames, v2.decoded_frames);
    EXPECT_GT(v2.decoded_frames, 0u);
    EXPECT_GT(h2.sent_h264_bytes, 0u);
    // The first frame after "active" was an IDR: the viewer never had to ask.
    EXPECT_EQ(v2.recovery_requests, 0u);
    EXPECT_EQ(v2.incomplete_frames, 0u);
    EXPECT_EQ(v.rejected_preapproval_frames, 0u);
    // Media time counts from the first frame in 100 ns units.
    EXPECT_EQ(sink->streams(), 1);

    // Each side timed its own stage of every frame, in order and in real time.
    const struct {
        const char* side;
        std::vector<StageLog::Entry> entries;
        VideoStage stage;
    } sides[] = {{"host", host_stages->taken(), VideoStage::captured_to_sent},
                 {"viewer", viewer_stages->taken(), VideoStage::received_to_sink}};
    for (const auto& side : sides) {
        SCOPED_TRACE(side.side);
        EXPECT_FALSE(side.entries.empty());
        for (const StageLog::Entry& e : side.entries) {
            EXPECT_EQ(e.stage, side.stage);
            EXPECT_LE(e.begin, e.end);
            EXPECT_LT(e.end - e.begin, 5s);
            EXPECT_GT(e.begin.time_since_epoch().count(), 0);
        }
    }
}

TEST_F(VideoE2eTest, AFastPainterIsCapturedNoFasterThanTheRate) {
    struct Case {
        std::uint32_t fps;
        std::uint32_t width;
    } cases[] = {{60, 1280}, {60, 1920}, {30, 1280}, {30, 1920}};
    for (const Case& c : cases) {
        xt::PrivateXServer x(1920, 1080);
        Painter painter(x.display(), 1920, 1080);
        ASSERT_NO_FATAL_FAILURE(start_session(x.display(), c.width, c.fps));
        EXPECT_EQ(viewer->snapshot().video_fps, c.fps);
        const SessionStatus before = host->snapshot();
        const auto start = Clock::now();
        painter.start(1000us);
        std::this_thread::sleep_for(1s);
        const SessionStatus after = host->snapshot();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        painter.stop();
        const auto captured = after.captured_frames - before.captured_frames;
        EXPECT_LE(static_cast<double>(captured), c.fps * seconds + 2) << c.fps << " fps, " << c.width;
        EXPECT_GT(captured, 0u);
        viewer->stop();
        host->stop();
        sink = std::make_shared<SinkRecord>();
    }
}

TEST_F(VideoE2eTest, ABlockedSinkLosesFramesAndRecoversOnAKeyframe) {
    xt::PrivateXServer x(1920, 1080);
    Painter painter(x.display(), 1920, 1080);
    ASSERT_NO_FATAL_FAILURE(start_session(x.display(), 1280, 60));
    painter.start(4000us);
    wait_for(*viewer, [](const SessionStatus& s) { return s.decoded_frames > 10; });
    const auto start = Clock::now();
    sink->block_once = true;
    const SessionStatus lost =
        wait_for(*viewer, [](const SessionStatus& s) { return s.incomplete_frames >= 1 && s.recovery_requests >= 1; });
    EXPECT_GE(lost.incomplete_frames, 1u);
    EXPECT_GE(lost.recovery_requests, 1u);
    // Decoding goes on after the keyframe.
    const SessionStatus resumed =
        wait_for(*viewer, [&](const SessionStatus& s) { return s.decoded_frames > lost.decoded_frames + 10; });
    EXPECT_GT(resumed.decoded_frames, lost.decoded_frames + 10);
    const SessionStatus end = viewer->snapshot();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LE(end.recovery_requests, static_cast<std::uint64_t>(elapsed_ms / 500 + 1));
    EXPECT_EQ(end.phase, "active");
    painter.stop();
}

TEST_F(VideoE2eTest, QualityChangesAndTheirRefusals) {
    xt::PrivateXServer x(1920, 1080);
    Painter painter(x.display(), 1920, 1080);
    ASSERT_NO_FATAL_FAILURE(start_session(x.display(), 1280, 30));
    painter.start(8000us);
    const std::string id = viewer->snapshot().request_id;

    viewer->request_quality(id, 1080, 60, -1);
    EXPECT_THAT([&] { viewer->request_quality(id, 720, 30, -1); },
                ThrowsMessage<std::exception>(StrEq(kQualityRefusedText)));
    const SessionStatus v =
        wait_for(*viewer, [](const SessionStatus& s) { return s.video_height == 1080 && !s.quality_pending; });
    const SessionStatus h =
        wait_for(*host, [](const SessionStatus& s) { return s.video_height == 1080 && !s.quality_pending; });
    for (const SessionStatus& s : {v, h}) {
        EXPECT_EQ(s.video_width, 1920u) << s.role;
        EXPECT_EQ(s.video_height, 1080u) << s.role;
        EXPECT_EQ(s.video_fps, 60u) << s.role;
        EXPECT_EQ(s.video_preset, 1080u) << s.role;
        EXPECT_EQ(s.quality_error, "") << s.role;
        EXPECT_EQ(s.selected_monitor, 0) << s.role;
    }
    const SessionStatus more =
        wait_for(*viewer, [&](const SessionStatus& s) { return s.decoded_frames > v.decoded_frames + 20; });
    EXPECT_GT(more.decoded_frames, v.decoded_frames + 20);
    EXPECT_EQ(sink->width, 1920u);
    // The new stream's media time starts again from its first frame.
    EXPECT_EQ(sink->streams(), 2);

    // 144 frames a second on a 60 Hz display: refused, the stream goes on.
    viewer->request_quality(id, 1080, 144, -1);
    const SessionStatus refused =
        wait_for(*viewer, [](const SessionStatus& s) { return !s.quality_error.empty() && !s.quality_pending; });
    EXPECT_EQ(refused.quality_error, "상대 기기가 화질 변경을 준비하지 못했습니다. 기존 화질을 유지합니다.");
    EXPECT_EQ(wait_for(*host, [](const SessionStatus& s) { return !s.quality_error.empty(); }).quality_error,
              "Requested rate exceeds capture display rate");
    EXPECT_EQ(refused.video_fps, 60u);
    EXPECT_EQ(refused.phase, "active");
    const SessionStatus still =
        wait_for(*viewer, [&](const SessionStatus& s) { return s.decoded_frames > refused.decoded_frames + 10; });
    EXPECT_GT(still.decoded_frames, refused.decoded_frames + 10);
    EXPECT_EQ(host->snapshot().video_fps, 60u);

    EXPECT_THAT([&] { viewer->request_quality(id, 720, 30, 2); },
                ThrowsMessage<std::exception>(StrEq(kUnknownMonitorText)));
    EXPECT_EQ(host->snapshot().phase, "active");
    painter.stop();
}

TEST_F(VideoE2eTest, AnotherMonitorIsCapturedAfterTheSwitch) {
    xt::PrivateXServer x(1920, 1080);
    Painter painter(x.display(), 1920, 1080);
    painter.fill(0xE02010);
    painter.fill_rect(960, 540, 960, 540, 0x2030F0);
    ASSERT_TRUE(xt::set_monitor(painter.connection(), painter.root(), "SIDE", 960, 540, 960, 540, false));
    ASSERT_NO_FATAL_FAILURE(start_session(x.display(), 1280, 30));
    const SessionStatus listed = wait_for(*viewer, [](const SessionStatus& s) { return s.monitors.size() >= 2; });
    ASSERT_GE(listed.monitors.size(), 2u);
    const std::string id = listed.request_id;
    const std::size_t from = sink->count();
    viewer->request_quality(id, 720, 60, 1);
    const SessionStatus v =
        wait_for(*viewer, [](const SessionStatus& s) { return s.selected_monitor == 1 && !s.quality_pending; });
    const SessionStatus h =
        wait_for(*host, [](const SessionStatus& s) { return s.selected_monitor == 1 && !s.quality_pending; });
    EXPECT_EQ(v.selected_monitor, 1);
    EXPECT_EQ(h.selected_monitor, 1);
    EXPECT_EQ(h.source_max_fps, h.monitors.at(1).refresh);
    EXPECT_EQ(v.quality_error, "");
    EXPECT_TRUE(wait_seen(from, 0x2030F0));
    EXPECT_EQ(sink->width, 1280u);
    EXPECT_EQ(v.recovery_requests, 0u);  // the first frame after the switch was an IDR
    EXPECT_EQ(sink->streams(), 2);       // media times grow within each stream
    EXPECT_EQ(v.phase, "active");
}

}  // namespace
