// test-labels: e2e
// test-shards: 2
// Two session engines in one process, host and viewer, over real webrtcbin on
// 127.0.0.1; the host captures a private Xvfb.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_engine_e2e_fixture.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/p256.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/h264_encoder_backend.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/peer/forwarding_transport_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::engine::testing::EngineE2eTest;
using remote::engine::testing::free_tcp_port;
using namespace std::chrono_literals;

// Real webrtcbin without any STUN server: a server-relayed session in a test
// must not reach outside the machine.
remote::peer::PeerPlatform loopback_peer_platform() {
    remote::peer::PeerPlatform p;
    p.public_stun_server.clear();
    return p;
}

// A transport that never tells its owner the connection came up.
// `path_seen`, when given, sees each report that ICE found its path, which
// is passed on unless `hide_path`.
class MuteTransport final : public remote::peer::testing::ForwardingTransport {
public:
    explicit MuteTransport(std::shared_ptr<remote::peer::WebrtcTransport> inner, bool hide_path = false,
                           std::function<void()> path_seen = {})
        : ForwardingTransport(std::move(inner)), hide_path_(hide_path), path_seen_(std::move(path_seen)) {}
    void set_handlers(remote::peer::WebrtcTransportHandlers h) override {
        h.on_state = [](remote::peer::WebrtcConnectionState) {};
        h.on_data_channel = [](std::shared_ptr<remote::peer::WebrtcDataChannel>) {};
        std::function<void()> pass = hide_path_ ? std::function<void()>() : std::move(h.on_path_found);
        // The engine hears of the path before the test does: a test that
        // moves the clock on once it hears must find the long limit set.
        h.on_path_found = [pass = std::move(pass), seen = path_seen_] {
            if (pass) pass();
            if (seen) seen();
        };
        ForwardingTransport::set_handlers(std::move(h));
    }

private:
    const bool hide_path_;
    const std::function<void()> path_seen_;
};

// An encoder backend that answers every picture with one scripted access
// unit: SPS (the given profile, constraints, level), PPS and an IDR slice.
class ScriptedBackend final : public remote::media::H264EncoderBackend {
public:
    explicit ScriptedBackend(std::array<std::uint8_t, 3> profile_level) : profile_level_(profile_level) {}
    std::string name() const override { return "scripted"; }
    bool send(const remote::media::Nv12Picture&, std::int64_t time, bool) override {
        pending_.push_back(time);
        return true;
    }
    void end_input() override {}
    std::optional<remote::media::EncodedPacket> receive() override {
        if (pending_.empty()) return std::nullopt;
        remote::media::EncodedPacket packet;
        packet.bytes = {0,
                        0,
                        0,
                        1,
                        0x67,
                        profile_level_[0],
                        profile_level_[1],
                        profile_level_[2],
                        0xAC,
                        0x2B,
                        0,
                        0,
                        0,
                        1,
                        0x68,
                        0xCE,
                        0x3C,
                        0x80,
                        0,
                        0,
                        0,
                        1,
                        0x65,
                        0x88,
                        0x84,
                        0x00};
        packet.time = pending_.front();
        pending_.erase(pending_.begin());
        return packet;
    }
    void set_bitrate(std::uint32_t) override {}

private:
    std::array<std::uint8_t, 3> profile_level_;
    std::vector<std::int64_t> pending_;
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
    EXPECT_EQ(hs.input_error, "");  // revoking the unused injector at the end is quiet
    EXPECT_GT(hs.active_elapsed_ms, 0.0);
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

TEST_F(EngineE2eTest, AFlippedProofEndsTheSessionBeforeConnecting) {
    SessionPlatform host_platform;
    host_platform.outgoing_proof = [](remote::identity::Signature& proof) { proof[10] ^= 0x01; };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform));
    start_pair(host_options(), viewer_options());
    const SessionStatus v = wait_ended(*viewer);
    EXPECT_EQ(v.phase, "failed");
    EXPECT_EQ(v.error, kSignatureFailedText);
    EXPECT_EQ(v.failure_phase, "signaling");
    EXPECT_FALSE(v.device_signature_verified);
}

TEST_F(EngineE2eTest, AThreeByteControlMessageGoesToTheCore) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    approve();
    ASSERT_EQ(wait_phase(*host, "active").phase, "active");
    session_callbacks().on_control({1, 2, 3});
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.error.rfind("Receive session control rejected (session core ", 0), 0u) << h.error;
}

TEST_F(EngineE2eTest, APeerThatNeverOpensMeetsTheTransportDeadline) {
    // The viewer's transport never reports the connection; its clock jumps
    // past the deadline once it is "connecting".
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    SessionPlatform viewer_platform;
    viewer_platform.peer.make_transport = [](remote::peer::WebrtcConfig config) {
        return std::make_shared<MuteTransport>(remote::peer::make_webrtc_transport(std::move(config)));
    };
    viewer_platform.clock = [offset] {
        return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    start_pair(host_options(), viewer_options());
    const SessionStatus connecting = wait_phase(*viewer, "connecting");
    ASSERT_EQ(connecting.phase, "connecting") << connecting.error;
    offset->store(21);
    const SessionStatus v = wait_ended(*viewer);
    EXPECT_EQ(v.phase, "failed");
    EXPECT_EQ(v.failure_phase, "connecting");
    EXPECT_EQ(v.error, kTransportDeadlineText);
}

TEST_F(EngineE2eTest, ALanTransportHasTheShortLimitUntilItsPathIsFoundAndTheLongOneAfter) {
    // The viewer's transport never reports the connection; its clock jumps
    // past the short limit once ICE found its path (or would have, where the
    // report is hidden), and then past the long one.
    const struct Case {
        const char* name;
        bool hide_path;
    } cases[] = {{"the path found is reported", false}, {"no progress is reported", true}};
    remote::media::testing::PrivateXServer x;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Watch {
            std::mutex mutex;
            std::condition_variable changed;
            bool path = false;
            std::uint64_t passes = 0;
            // Safety net only: each wait is for an event that comes.
            bool wait(const std::function<bool()>& done) {
                std::unique_lock lock(mutex);
                return changed.wait_for(lock, 60s, done);
            }
            void update(const std::function<void()>& change) {
                {
                    std::lock_guard lock(mutex);
                    change();
                }
                changed.notify_all();
            }
        };
        auto watch = std::make_shared<Watch>();
        auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
        SessionPlatform viewer_platform;
        viewer_platform.peer.make_transport = [watch, hide = c.hide_path](remote::peer::WebrtcConfig config) {
            return std::make_shared<MuteTransport>(remote::peer::make_webrtc_transport(std::move(config)), hide,
                                                   [watch] { watch->update([&] { watch->path = true; }); });
        };
        viewer_platform.clock = [offset] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
        };
        viewer_platform.before_pass = [watch] { watch->update([&] { ++watch->passes; }); };
        make_engines(x.display(), {}, std::move(viewer_platform));
        start_pair(host_options(), viewer_options());
        ASSERT_EQ(wait_phase(*viewer, "connecting").phase, "connecting");
        ASSERT_TRUE(watch->wait([&] { return watch->path; }));
        std::uint64_t passes = 0;
        watch->update([&] { passes = watch->passes; });
        offset->store(std::chrono::duration_cast<std::chrono::seconds>(kLanTransportLimit).count() + 1);
        if (c.hide_path) {
            const SessionStatus v = wait_ended(*viewer);
            EXPECT_EQ(v.failure_phase, "connecting");
            EXPECT_EQ(v.error, kTransportDeadlineText);
            continue;
        }
        // Two whole passes of the viewer's running loop looked at the
        // deadline with the new time.
        ASSERT_TRUE(watch->wait([&] { return watch->passes >= passes + 2; }));
        const SessionStatus still = viewer->snapshot();
        EXPECT_TRUE(still.running) << still.error;
        EXPECT_EQ(still.phase, "connecting");
        offset->store(std::chrono::duration_cast<std::chrono::seconds>(kTransportLimit).count() + 1);
        const SessionStatus v = wait_ended(*viewer);
        EXPECT_EQ(v.failure_phase, "connecting");
        EXPECT_EQ(v.error, kTransportDeadlineText);
    }
}

TEST_F(EngineE2eTest, AStopDuringTheIceWaitEndsClosedWithoutError) {
    // The viewer's transport never reports the connection, so it stays in
    // the wait for it until the stop.
    SessionPlatform viewer_platform;
    viewer_platform.peer.make_transport = [](remote::peer::WebrtcConfig config) {
        return std::make_shared<MuteTransport>(remote::peer::make_webrtc_transport(std::move(config)));
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    start_pair(host_options(), viewer_options());
    const SessionStatus connecting = wait_phase(*viewer, "connecting");
    ASSERT_EQ(connecting.phase, "connecting") << connecting.error;
    viewer->stop();
    const SessionStatus v = viewer->snapshot();
    EXPECT_EQ(v.phase, "closed");
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.failure_phase, "");
}

// Moves the messages of two server-relayed mailboxes across, as the app's
// server does (the path report goes to the server only).
class WanPump {
public:
    WanPump(std::shared_ptr<WanExchange> a, std::shared_ptr<WanExchange> b)
        : thread_([a, b](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  for (auto& m : a->drain_outgoing()) {
                      if (m.type != "direct") b->deliver(std::move(m));
                  }
                  for (auto& m : b->drain_outgoing()) {
                      if (m.type != "direct") a->deliver(std::move(m));
                  }
                  std::this_thread::sleep_for(2ms);
              }
          }) {}

private:
    std::jthread thread_;
};

TEST_F(EngineE2eTest, ServerRelayedSessionReachesActive) {
    SessionPlatform host_platform, viewer_platform;
    host_platform.peer = loopback_peer_platform();
    viewer_platform.peer = loopback_peer_platform();
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    auto host_wan = std::make_shared<WanExchange>();
    auto viewer_wan = std::make_shared<WanExchange>();
    WanPump pump(host_wan, viewer_wan);
    SessionOptions h = host_options();
    h.wan = host_wan;
    h.wan_peer_key = viewer_identity->public_key();
    h.wan_peer_code = "111222333";
    SessionOptions v = viewer_options();
    v.wan = viewer_wan;
    v.wan_peer_key = host_identity->public_key();
    v.target_code = "anything the server named";
    host->start(h);
    viewer->start(v);
    approve();
    const SessionStatus hs = wait_phase(*host, "active");
    const SessionStatus vs = wait_phase(*viewer, "active");
    EXPECT_EQ(hs.phase, "active") << hs.error;
    EXPECT_EQ(vs.phase, "active") << vs.error;
    EXPECT_EQ(hs.peer_code, "111222333");
    EXPECT_TRUE(hs.peer_connected);
    EXPECT_FALSE(vs.selected_ice_path.empty());
    viewer->stop();
    EXPECT_EQ(wait_ended(*host).phase, "closed");
}

TEST_F(EngineE2eTest, ServerRelayedPeerWithAnotherKeyIsRefused) {
    SessionPlatform host_platform, viewer_platform;
    host_platform.peer = loopback_peer_platform();
    viewer_platform.peer = loopback_peer_platform();
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    auto host_wan = std::make_shared<WanExchange>();
    auto viewer_wan = std::make_shared<WanExchange>();
    WanPump pump(host_wan, viewer_wan);
    SessionOptions h = host_options();
    h.wan = host_wan;
    h.wan_peer_key = viewer_identity->public_key();
    SessionOptions v = viewer_options();
    v.wan = viewer_wan;
    v.wan_peer_key = viewer_identity->public_key();  // not the host's
    host->start(h);
    viewer->start(v);
    const SessionStatus vs = wait_ended(*viewer);
    EXPECT_EQ(vs.phase, "failed");
    EXPECT_EQ(vs.error, kWanPeerKeyMismatchText);
    EXPECT_EQ(vs.request_id, "");
}

// Over a server-relayed exchange the answer ends the host's session; on the
// LAN its connection is closed and the host goes on listening for another.
TEST_F(EngineE2eTest, AnAnswerWithAnotherRateIsRefused) {
    for (const bool wan : {true, false}) {
        SCOPED_TRACE(wan ? "server-relayed" : "LAN");
        SessionPlatform host_platform, viewer_platform;
        host_platform.peer = loopback_peer_platform();
        viewer_platform.peer = loopback_peer_platform();
        viewer_platform.outgoing_description = [](SignalMessage& answer) { answer.frame_rate = 60; };
        remote::media::testing::PrivateXServer x;
        make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
        SessionOptions h = host_options();
        SessionOptions v = viewer_options();
        std::optional<WanPump> pump;
        if (wan) {
            h.wan = std::make_shared<WanExchange>();
            h.wan_peer_key = viewer_identity->public_key();
            v.wan = std::make_shared<WanExchange>();
            v.wan_peer_key = host_identity->public_key();
            pump.emplace(h.wan, v.wan);
            host->start(h);
            viewer->start(v);
        } else {
            start_pair(h, v);
        }
        if (wan) {
            const SessionStatus hs = wait_ended(*host);
            EXPECT_EQ(hs.phase, "failed");
            EXPECT_EQ(hs.error, kAnswerChangedText);
            EXPECT_EQ(hs.request_id, "");
        } else {
            // The viewer finds its connection closed.
            EXPECT_EQ(wait_ended(*viewer).phase, "failed");
            const SessionStatus hs = wait_phase(*host, "listening");
            EXPECT_EQ(hs.phase, "listening");
            EXPECT_TRUE(hs.running);
            EXPECT_EQ(hs.error, "");
        }
        host.reset();
        viewer.reset();
    }
}

TEST_F(EngineE2eTest, TheHostChecksItsEncodersSequenceHeader) {
    struct Case {
        std::array<std::uint8_t, 3> profile_level;
        std::string error;  // empty: the session goes on to "active"
    } cases[] = {
        {{0x42, 0xC0, 0x1F}, ""},
        {{0x42, 0x00, 0x1F}, std::string(kNotBaselineText)},
        {{0x42, 0xC0, 0x35}, std::string(kLevelTooHighText)},
    };
    for (const auto& c : cases) {
        SessionPlatform host_platform;
        host_platform.encoder_backend = [c](const remote::media::H264EncoderSettings&) {
            return std::make_unique<ScriptedBackend>(c.profile_level);
        };
        remote::media::testing::PrivateXServer x;
        make_engines(x.display(), std::move(host_platform));
        port = free_tcp_port();
        start_pair(host_options(), viewer_options());
        if (c.error.empty()) {
            approve();
            EXPECT_EQ(wait_phase(*host, "active").phase, "active");
        } else {
            const SessionStatus h = wait_ended(*host);
            EXPECT_EQ(h.phase, "failed");
            EXPECT_EQ(h.error, c.error);
        }
        viewer->stop();
        host->stop();
    }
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
