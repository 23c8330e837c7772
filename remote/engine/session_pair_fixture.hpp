#pragma once
// Test support: a host and a viewer engine in one process over real webrtcbin
// on 127.0.0.1, the host on a private Xvfb, with the waits the end-to-end
// tests of the session's control share.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"

namespace remote::engine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionPairTest : public ::testing::Test {
public:
    static SessionStatus wait_for(SessionEngine& engine, const std::function<bool(const SessionStatus&)>& done) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            SessionStatus s = engine.snapshot();
            if (done(s) || std::chrono::steady_clock::now() > limit) return s;
            std::this_thread::sleep_for(2ms);
        }
    }

protected:
    void SetUp() override {
        host_identity = make_identity("host");
        viewer_identity = make_identity("viewer");
    }
    void TearDown() override {
        host.reset();
        viewer.reset();
    }

    std::shared_ptr<identity::DeviceIdentity> make_identity(const std::string& name) {
        return std::make_shared<identity::DeviceIdentity>(root / name,
                                                          identity::UserProtection(root / (name + "-keys")));
    }
    // An access policy whose "full" profile allows control with every
    // permission bit and whose "view" profile allows viewing only.
    std::shared_ptr<identity::AccessPolicy> make_access_policy() {
        fs::create_directories(root / "access");
        auto policy =
            std::make_shared<identity::AccessPolicy>(root / "access", identity::UserProtection(root / "access-keys"));
        policy->configure_profiles({{"basic", false}, {"view", false}, {"full", true}},
                                   {{"basic", false}, {"view", false}, {"full", true}},
                                   {{"basic", 0}, {"view", 0}, {"full", 0xFB}});
        return policy;
    }

    // The session callbacks of each side are kept, so a test can put a
    // message into either side's control channel.
    void make_engines(const std::string& x_display, SessionPlatform host_platform = {},
                      SessionPlatform viewer_platform = {}) {
        host_platform.x_display = x_display;
        keep_callbacks(host_platform, host_callbacks);
        keep_callbacks(viewer_platform, viewer_callbacks);
        auto sink = [](media::GpuFrame, std::chrono::steady_clock::time_point) {};
        host = std::make_unique<SessionEngine>(sink, 1, std::move(host_platform));
        viewer = std::make_unique<SessionEngine>(sink, 1, std::move(viewer_platform));
    }
    SessionOptions host_options() {
        SessionOptions o;
        o.port = port;
        o.identity = host_identity;
        o.auto_confirm = true;
        return o;
    }
    SessionOptions viewer_options() {
        SessionOptions o;
        o.host = false;
        o.port = port;
        o.identity = viewer_identity;
        o.auto_confirm = true;
        o.target_code = host_identity->device_code();
        return o;
    }

    static SessionStatus wait_phase(SessionEngine& engine, std::string_view phase) {
        return wait_for(engine, [&](const SessionStatus& s) { return s.phase == phase || !s.running; });
    }
    static SessionStatus wait_ended(SessionEngine& engine) {
        return wait_for(engine, [](const SessionStatus& s) { return !s.running; });
    }
    void start_pair(const SessionOptions& h, const SessionOptions& v) {
        host->start(h);
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        viewer->start(v);
    }
    // The host accepts with control, the clipboard and `mask`; both reach
    // "active" with control "enabled".
    void accept_with_control(std::uint32_t mask) {
        const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
        ASSERT_TRUE(s.can_approve) << s.phase << " " << s.error;
        host->accept_permissions(s.request_id, true, true, mask);
        ASSERT_EQ(wait_phase(*host, "active").phase, "active");
        ASSERT_EQ(wait_phase(*viewer, "active").phase, "active");
        wait_control("enabled");
    }
    void wait_control(std::string_view phase) {
        for (SessionEngine* engine : {host.get(), viewer.get()}) {
            const SessionStatus s =
                wait_for(*engine, [&](const SessionStatus& st) { return st.control_phase == phase || !st.running; });
            ASSERT_EQ(s.control_phase, phase) << s.role << " " << s.error;
        }
    }
    // The viewer requests control and the host grants it; both "enabled".
    void grant_control() {
        viewer->respond(kCommandRequestInput, 0);
        const SessionStatus h =
            wait_for(*host, [](const SessionStatus& s) { return s.can_grant_control || !s.running; });
        ASSERT_TRUE(h.can_grant_control) << h.error;
        host->respond(kCommandGrantInput, h.control_generation);
        wait_control("enabled");
    }

    peer::PeerCallbacks callbacks_of(bool host_side) {
        std::lock_guard lock(callbacks_mutex);
        return host_side ? host_callbacks : viewer_callbacks;
    }

    test_support::TempFolder temp_{"session-pair"};
    std::filesystem::path root = temp_.path();
    std::uint16_t port = test_ports::free_loopback_port();
    std::shared_ptr<identity::DeviceIdentity> host_identity, viewer_identity;
    std::unique_ptr<SessionEngine> host, viewer;

private:
    void keep_callbacks(SessionPlatform& platform, peer::PeerCallbacks& into) {
        auto user = std::move(platform.session_began);
        platform.session_began = [this, user, &into](const SessionOptions& o, const peer::PeerCallbacks& cb) {
            {
                std::lock_guard lock(callbacks_mutex);
                into = cb;
            }
            if (user) user(o, cb);
        };
    }

    std::mutex callbacks_mutex;
    peer::PeerCallbacks host_callbacks, viewer_callbacks;
};

}  // namespace remote::engine::testing
