// test-labels: e2e
// Two session engines in one process, host and viewer, over real webrtcbin on
// 127.0.0.1; the host captures a private Xvfb.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::lan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t free_tcp_port() {
    static std::uint16_t next = static_cast<std::uint16_t>(41000 + (::getpid() % 4000) * 4);
    return next++;
}

class EngineE2eTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/engine-e2e.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "metrics");
        host_identity = make_identity("host");
        viewer_identity = make_identity("viewer");
    }
    void TearDown() override {
        host.reset();
        viewer.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    std::shared_ptr<remote::identity::DeviceIdentity> make_identity(const std::string& name) {
        return std::make_shared<remote::identity::DeviceIdentity>(
            root / name, remote::identity::UserProtection(root / (name + "-keys")));
    }
    void make_engines(const std::string& x_display, SessionPlatform host_platform = {}) {
        host_platform.x_display = x_display;
        auto user = std::move(host_platform.session_began);
        host_platform.session_began = [this, user](const SessionOptions& o, const remote::peer::PeerCallbacks& cb) {
            {
                std::lock_guard lock(callbacks_mutex);
                host_callbacks = cb;
            }
            if (user) user(o, cb);
        };
        host = std::make_unique<SessionEngine>([](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {},
                                               1, std::move(host_platform));
        viewer = std::make_unique<SessionEngine>(
            [](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {}, 1, SessionPlatform{});
    }
    SessionOptions host_options() {
        SessionOptions o;
        o.port = port;
        o.identity = host_identity;
        o.auto_confirm = true;
        o.metrics_path = root / "metrics" / "1-host.json";
        return o;
    }
    SessionOptions viewer_options() {
        SessionOptions o;
        o.host = false;
        o.port = port;
        o.identity = viewer_identity;
        o.auto_confirm = true;
        o.target_code = host_identity->device_code();
        o.metrics_path = root / "metrics" / "2-viewer.json";
        return o;
    }

    static SessionStatus wait_for(SessionEngine& engine, const std::function<bool(const SessionStatus&)>& done) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            SessionStatus s = engine.snapshot();
            if (done(s) || std::chrono::steady_clock::now() > limit) return s;
            std::this_thread::sleep_for(2ms);
        }
    }
    static SessionStatus wait_phase(SessionEngine& engine, std::string_view phase) {
        return wait_for(engine, [&](const SessionStatus& s) { return s.phase == phase || !s.running; });
    }
    static SessionStatus wait_ended(SessionEngine& engine) {
        return wait_for(engine, [](const SessionStatus& s) { return !s.running; });
    }
    // Starts the host, waits for it to listen, starts the viewer.
    void start_pair(const SessionOptions& h, const SessionOptions& v) {
        host->start(h);
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        viewer->start(v);
    }
    // The host approves viewing once it may.
    void approve() {
        const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
        ASSERT_TRUE(s.can_approve) << s.phase << " " << s.error;
        host->accept_permissions(s.request_id, false, false, 0);
        // A second acceptance queued right behind finds the request decided
        // and does nothing.
        host->accept_permissions(s.request_id, true, true, 0xFB);
    }
    std::string report(const std::string& name) {
        std::ifstream in(root / "metrics" / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    remote::peer::PeerCallbacks session_callbacks() {
        std::lock_guard lock(callbacks_mutex);
        return host_callbacks;
    }

    std::mutex callbacks_mutex;
    remote::peer::PeerCallbacks host_callbacks;
    fs::path root;
    std::uint16_t port = free_tcp_port();
    std::shared_ptr<remote::identity::DeviceIdentity> host_identity, viewer_identity;
    std::unique_ptr<SessionEngine> host, viewer;
};

TEST_F(EngineE2eTest, BothReachActiveAndTheViewersStopReachesTheHost) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    approve();
    const SessionStatus h = wait_phase(*host, "active");
    const SessionStatus v = wait_phase(*viewer, "active");
    ASSERT_EQ(h.phase, "active") << h.error;
    ASSERT_EQ(v.phase, "active") << v.error;
    EXPECT_EQ(h.comparison, v.comparison);
    EXPECT_EQ(h.comparison.size(), 71u);
    EXPECT_EQ(h.peer_identity, viewer_identity->device_code());
    EXPECT_EQ(v.peer_identity, host_identity->device_code());
    EXPECT_TRUE(h.transport_verified && h.device_signature_verified);
    EXPECT_TRUE(v.transport_verified && v.device_signature_verified);
    EXPECT_EQ(h.request_id, v.request_id);
    EXPECT_EQ(h.detail, kHostActiveDetail);
    EXPECT_EQ(v.detail, kViewerActiveDetail);
    EXPECT_EQ(h.video_preset, 720u);
    EXPECT_EQ(v.video_preset, 720u);
    EXPECT_EQ(v.video_width, 1280u);
    EXPECT_FALSE(h.control_granted);  // the second acceptance (with control) did nothing
    EXPECT_FALSE(h.control_permitted);

    viewer->stop();
    const SessionStatus hs = wait_ended(*host);
    const SessionStatus vs = viewer->snapshot();
    EXPECT_EQ(vs.phase, "closed");
    EXPECT_EQ(hs.phase, "closed") << hs.error;
    EXPECT_EQ(hs.core_reason, static_cast<std::uint32_t>(kRcPeerStopped));
    EXPECT_EQ(hs.error, "");
    EXPECT_NE(report("1-host.json").find("\"core_reason\": 16,"), std::string::npos);
    EXPECT_NE(report("2-viewer.json").find("\"actual_peer_fingerprint_verified\": true,"), std::string::npos);
    EXPECT_NE(report("1-host.json").find("\"device_signature_verified\": true,"), std::string::npos);
}

TEST_F(EngineE2eTest, APeerErrorFailsTheSessionAtTheNextPass) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    approve();
    ASSERT_EQ(wait_phase(*host, "active").phase, "active");
    session_callbacks().on_error("DTLS handshake failed");
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.failure_phase, "active");
    EXPECT_EQ(h.error, "DTLS handshake failed");
    EXPECT_EQ(h.detail, "DTLS handshake failed");
}

TEST_F(EngineE2eTest, ThirtyThreeEventsInOnePassFailTheSession) {
    // The test holds the host's session thread at the start of a pass.
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto hold = std::make_shared<bool>(false);
    auto held = std::make_shared<bool>(false);
    SessionPlatform platform;
    platform.before_pass = [gate, hold, held] {
        std::unique_lock lock(gate->first);
        if (!*hold) return;
        *held = true;
        gate->second.notify_all();
        gate->second.wait(lock, [&] { return !*hold; });
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(platform));
    start_pair(host_options(), viewer_options());
    approve();
    ASSERT_EQ(wait_phase(*host, "active").phase, "active");
    {
        std::unique_lock lock(gate->first);
        *hold = true;
        gate->second.wait(lock, [&] { return *held; });
    }
    for (int i = 0; i < 33; ++i) host->set_clipboard_preferences(i % 2 == 0, true);
    {
        std::lock_guard lock(gate->first);
        *hold = false;
    }
    gate->second.notify_all();
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.error, kInboxOverflowText);
}

TEST_F(EngineE2eTest, AHostRejectEndsBoth) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
    ASSERT_TRUE(s.can_approve) << s.error;
    // Another request id, or a second acceptance, does nothing; a reject ends it.
    host->accept_permissions(std::string(64, '0'), false, false, 0);
    host->respond(kCommandRejectViewing, 0);
    const SessionStatus v = wait_ended(*viewer);
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(v.phase, "closed") << v.error;
    EXPECT_EQ(v.core_reason, static_cast<std::uint32_t>(kRcPeerRejected));
    EXPECT_EQ(h.phase, "closed") << h.error;
}

TEST_F(EngineE2eTest, DiscoveryByTheNumericCode) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const std::uint16_t discovery_port = free_tcp_port();
    auto responder = make_discovery_responder(lan, host_identity->device_code(), port, discovery_port);
    SessionOptions v = viewer_options();
    v.discover = true;
    v.port = 1;  // replaced by what discovery finds
    v.lan_interface = lan;
    v.discovery_port = discovery_port;
    v.target_code = remote::identity::numeric_code(host_identity->device_code());
    start_pair(host_options(), v);
    approve();
    EXPECT_EQ(wait_phase(*viewer, "active").phase, "active");
    EXPECT_EQ(wait_phase(*host, "active").phase, "active");
}

TEST_F(EngineE2eTest, ACodeOfAnotherDeviceEndsBeforeAnyCore) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    SessionOptions v = viewer_options();
    v.target_code = make_identity("other")->device_code();
    start_pair(host_options(), v);
    const SessionStatus s = wait_ended(*viewer);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.error, kPeerCodeMismatchText);
    EXPECT_EQ(s.request_id, "");  // before binding

    // A saved key of another device, with the right code.
    host->stop();
    SessionOptions saved = viewer_options();
    saved.has_saved_peer_key = true;
    saved.saved_peer_key = viewer_identity->public_key();
    start_pair(host_options(), saved);
    EXPECT_EQ(wait_ended(*viewer).error, kPeerCodeMismatchText);
}

TEST_F(EngineE2eTest, PresetFromTheOfferSize) {
    struct Case {
        int width, height;
        std::uint32_t options_width;
        std::uint32_t preset;
    } cases[] = {{2560, 1440, 2560, 1440}, {1920, 1200, 1920, 1080}, {1280, 800, 1280, 720}};
    for (const auto& c : cases) {
        remote::media::testing::PrivateXServer x(c.width, c.height);
        make_engines(x.display());
        port = free_tcp_port();
        SessionOptions h = host_options();
        h.width = c.options_width;
        start_pair(h, viewer_options());
        const SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) {
            return s.phase == "connecting" || s.phase == "verifying" || s.phase == "awaiting_consent" || !s.running;
        });
        EXPECT_EQ(v.video_preset, c.preset) << c.width << "x" << c.height << " " << v.error;
        viewer->stop();
        host->stop();
    }
}

}  // namespace
