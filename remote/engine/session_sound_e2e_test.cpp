// test-labels: e2e
// System sound through two session engines in one process over real
// webrtcbin on 127.0.0.1, on a PulseAudio daemon of the test's own with two
// null sinks: the host captures one sink's monitor, the viewer plays to the
// other, and the test listens there.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "remote/audio/audio_test_support.hpp"
#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_capabilities.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
namespace fs = std::filesystem;
namespace at = remote::audio::testing;
using namespace std::chrono_literals;

// Consecutive 20 ms windows that count as hearing a tone or silence.
constexpr int kWindows = 10;

class SoundE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_identity = std::make_shared<remote::identity::DeviceIdentity>(
            root / "host", remote::identity::UserProtection(root / "host-keys"));
        viewer_identity = std::make_shared<remote::identity::DeviceIdentity>(
            root / "viewer", remote::identity::UserProtection(root / "viewer-keys"));
    }
    void TearDown() override {
        host.reset();
        viewer.reset();
    }

    void make_engines(SessionPlatform viewer_platform = {}) {
        SessionPlatform host_platform;
        host_platform.x_display = x.display();
        host_platform.session_began = [this](const SessionOptions&, const remote::peer::PeerCallbacks& cb) {
            std::lock_guard lock(callbacks_mutex);
            host_callbacks = cb;
        };
        viewer_platform.x_display = x.display();
        auto sink = [](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {};
        host = std::make_unique<SessionEngine>(sink, 1, std::move(host_platform));
        viewer = std::make_unique<SessionEngine>(sink, 1, std::move(viewer_platform));
    }
    static SessionStatus wait_for(SessionEngine& engine, const std::function<bool(const SessionStatus&)>& done) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            SessionStatus s = engine.snapshot();
            if (done(s) || std::chrono::steady_clock::now() > limit) return s;
            std::this_thread::sleep_for(2ms);
        }
    }
    // Starts a session in which the host accepts with `permissions`; both active.
    void start_active(std::uint32_t permissions) {
        const std::uint16_t port = remote::engine::test_ports::free_loopback_port();
        SessionOptions h;
        h.port = port;
        h.identity = host_identity;
        h.auto_confirm = true;
        h.share_device_image = false;
        h.audio_capture_endpoint = host_output.name();
        SessionOptions v;
        v.host = false;
        v.port = port;
        v.identity = viewer_identity;
        v.auto_confirm = true;
        v.share_device_image = false;
        v.target_code = host_identity->device_code();
        v.audio_playback_endpoint = viewer_output.name();
        host->start(h);
        ASSERT_EQ(wait_for(*host, [](const SessionStatus& s) { return s.phase == "listening" || !s.running; }).phase,
                  "listening");
        viewer->start(v);
        const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
        ASSERT_TRUE(s.can_approve) << s.phase << " " << s.error;
        host->accept_permissions(s.request_id, false, false, permissions);
        ASSERT_EQ(wait_for(*host, [](const SessionStatus& st) { return st.phase == "active" || !st.running; }).phase,
                  "active");
        ASSERT_EQ(wait_for(*viewer, [](const SessionStatus& st) { return st.phase == "active" || !st.running; }).phase,
                  "active");
    }
    bool viewer_hears_tone() { return at::Listener(viewer_output.monitor()).hear(at::is_1khz_tone, kWindows); }
    bool viewer_hears_silence() { return at::Listener(viewer_output.monitor()).hear(at::is_silent, kWindows); }

    at::PrivatePulseServer pulse;
    at::NullSink host_output{at::unique_name("host")};
    at::NullSink viewer_output{at::unique_name("viewer")};
    remote::media::testing::PrivateXServer x;
    std::mutex callbacks_mutex;
    remote::peer::PeerCallbacks host_callbacks;
    test_support::TempFolder temp_{"sound-e2e"};
    std::filesystem::path root = temp_.path();
    std::shared_ptr<remote::identity::DeviceIdentity> host_identity, viewer_identity;
    std::unique_ptr<SessionEngine> host, viewer;
};

// The viewer answers without the Opus line when asked to: the session then
// agrees on PCM.
SessionPlatform viewer_answering(bool opus) {
    SessionPlatform p;
    if (!opus) {
        p.outgoing_description = [](SignalMessage& answer) {
            std::string& sdp = answer.session_description;
            const auto at = sdp.find(capability_line::kAudioOpus);
            if (at != std::string::npos) sdp.erase(at, capability_line::kAudioOpus.size());
        };
    }
    return p;
}

TEST_F(SoundE2eTest, AToneOnTheHostIsHeardOnTheViewerWithEitherCodecAndHostMuteSilencesIt) {
    for (const bool opus : {true, false}) {
        make_engines(viewer_answering(opus));
        start_active(kPermissionSound);
        EXPECT_EQ(viewer->snapshot().audio_codec, opus ? "Opus" : "PCM");
        EXPECT_EQ(host->snapshot().audio_codec, opus ? "Opus" : "PCM");
        at::TonePlayer tone(host_output.name());
        EXPECT_TRUE(viewer_hears_tone()) << viewer->snapshot().audio_error << " / " << host->snapshot().audio_error;
        const SessionStatus v = viewer->snapshot();
        EXPECT_TRUE(v.audio_granted && v.audio_active);
        EXPECT_TRUE(host->snapshot().audio_permitted);

        host->set_audio_enabled(false);
        EXPECT_TRUE(viewer_hears_silence());
        EXPECT_FALSE(wait_for(*viewer, [](const SessionStatus& s) { return !s.audio_granted; }).audio_granted);
        host->set_audio_enabled(true);
        EXPECT_TRUE(viewer_hears_tone());
        viewer->stop();
        host->stop();
    }
}

TEST_F(SoundE2eTest, WithoutTheSoundPermissionNothingPlaysAndTheHostCannotShare) {
    make_engines();
    start_active(0);
    at::TonePlayer tone(host_output.name());
    EXPECT_TRUE(viewer_hears_silence());
    const SessionStatus h = host->snapshot();
    EXPECT_FALSE(h.audio_permitted);
    EXPECT_FALSE(viewer->snapshot().audio_granted);
    try {
        host->set_audio_enabled(true);
        ADD_FAILURE() << "sharing without permission";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), kAudioPermissionText);
    }
}

TEST_F(SoundE2eTest, TheViewersVolumeIsItsOwn) {
    make_engines();
    start_active(kPermissionSound);
    at::TonePlayer tone(host_output.name());
    ASSERT_TRUE(viewer_hears_tone());
    const std::string request = viewer->snapshot().request_id;
    // Another peer's id: the request id with its first digit changed.
    const std::string other = (request.front() == '0' ? "1" : "0") + request.substr(1);
    struct Refused {
        SessionEngine* engine;
        std::string peer_id;
    };
    for (const Refused& r : {Refused{host.get(), request}, Refused{viewer.get(), other}}) {
        try {
            r.engine->set_audio_volume(r.peer_id, 0);
            ADD_FAILURE() << "volume accepted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), kAudioVolumeRefusedText);
        }
    }
    EXPECT_TRUE(viewer_hears_tone());
    viewer->set_audio_volume(request, 0);
    EXPECT_TRUE(viewer_hears_silence());
    EXPECT_EQ(viewer->snapshot().audio_volume, 0u);
    viewer->set_audio_volume(request, 100);
    EXPECT_TRUE(viewer_hears_tone());
}

TEST_F(SoundE2eTest, ASoundAuthorizationThatReachesAHostEndsTheSession) {
    make_engines();
    start_active(kPermissionSound);
    Bytes32 binding{};
    {
        std::lock_guard lock(callbacks_mutex);
        host_callbacks.on_control(encode_audio_authorization(binding, true));
    }
    const SessionStatus h = wait_for(*host, [](const SessionStatus& s) { return !s.running; });
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.error, kInvalidAudioAuthorizationText);
}

TEST_F(SoundE2eTest, SessionsEndedWhileSoundRunsEndCleanly) {
    make_engines();
    at::TonePlayer tone(host_output.name());
    for (int i = 0; i < 20; ++i) {
        start_active(kPermissionSound);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_GT(wait_for(*viewer, [](const SessionStatus& s) { return s.audio_packets > 0; }).audio_packets, 0u) << i;
        // Alternately the viewer and the host end it.
        SessionEngine& ending = i % 2 == 0 ? *viewer : *host;
        SessionEngine& other = i % 2 == 0 ? *host : *viewer;
        ending.stop();
        const SessionStatus o = wait_for(other, [](const SessionStatus& s) { return !s.running; });
        EXPECT_EQ(o.phase, "closed") << i << " " << o.error;
        EXPECT_EQ(ending.snapshot().phase, "closed") << i;
        other.stop();
    }
}

}  // namespace
