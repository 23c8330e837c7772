// test-labels: e2e
// Unattended access through two engines over real webrtcbin on 127.0.0.1: a
// trusted device and the device password, the viewer's password texts, and
// the host's re-check of a grant while the session runs.

#include <stdexcept>
#include <string>
#include <vector>

#include "remote/engine/session_control.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/identity/unattended_access_messages.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
using namespace remote;
using namespace std::chrono_literals;
class Unattended : public remote::engine::testing::SessionPairTest {
protected:
    // A session on a new port whose host consults `access`; the host's
    // hotkey status is reported once it may be.
    void start_with_access(std::shared_ptr<identity::AccessPolicy> access, const std::string& display, bool hotkey) {
        make_engines(display);
        port = test_ports::free_loopback_port();
        SessionOptions h = host_options();
        h.access_policy = std::move(access);
        start_pair(h, viewer_options());
        const SessionStatus waiting =
            wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
        ASSERT_TRUE(waiting.can_approve) << waiting.error;
        host->report_hotkey(waiting.request_id, hotkey);
    }
};

constexpr std::string_view kRightPassword = "correct horse battery";

// The session binding, read back from the comparison code both sides show.
Bytes32 binding_of(const SessionStatus& s) {
    std::string hex;
    for (char c : s.comparison) {
        if (c != ' ') hex.push_back(c);
    }
    Bytes32 out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    return out;
}

std::vector<std::uint8_t> host_status_message(const SessionStatus& s) {
    const std::uint8_t payload[1] = {1};
    const identity::SecretBytes m =
        identity::encode_unattended_message(identity::kUnattendedHostStatus, binding_of(s), payload);
    return {m.span().begin(), m.span().end()};
}

TEST_F(Unattended, ATrustedDeviceThatMayControlWaitsForTheHotkey) {
    for (const bool registered : {true, false}) {
        SCOPED_TRACE(registered);
        auto access = make_access_policy();
        access->trust_device(viewer_identity->public_key(), "full");
        access->set_password(kRightPassword, "view");
        remote::media::testing::PrivateXServer x;
        ASSERT_NO_FATAL_FAILURE(start_with_access(access, x.display(), registered));
        if (registered) {
            const SessionStatus s = wait_phase(*host, "active");
            EXPECT_EQ(s.phase, "active") << s.error;
            EXPECT_EQ(s.authorization, "trusted_device");
            EXPECT_TRUE(s.control_permitted);
            EXPECT_EQ(wait_phase(*viewer, "active").phase, "active");
        } else {
            // The trusted grant was tried and left to the approval window; the
            // password offer that follows reaches the viewer.
            const SessionStatus v =
                wait_for(*viewer, [](const SessionStatus& s) { return s.password_available || !s.running; });
            EXPECT_TRUE(v.password_available);
            const SessionStatus s = host->snapshot();
            EXPECT_EQ(s.phase, "awaiting_consent");
            EXPECT_TRUE(s.can_approve);
            EXPECT_EQ(s.authorization, "interactive");
        }
        viewer->stop();
        host->stop();
    }
}

TEST_F(Unattended, ThePasswordAndItsAnswers) {
    struct Case {
        const char* name;
        std::string profile;
        bool hotkey;
        std::string typed;
        int tries;  // wrong passwords tried on the host before the session
        std::string_view access_error;
        bool active;
    } cases[] = {
        {"right", "view", false, std::string(kRightPassword), 0, "", true},
        {"wrong", "view", true, "not the password", 0, kPasswordWrongText, false},
        {"control without the hotkey", "full", false, std::string(kRightPassword), 0, kPasswordOffText, false},
        {"locked out", "view", true, std::string(kRightPassword), 5, kPasswordLockedText, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto access = make_access_policy();
        access->set_password(kRightPassword, c.profile);
        for (int i = 0; i < c.tries; ++i) access->verify_password("not the password");
        remote::media::testing::PrivateXServer x;
        ASSERT_NO_FATAL_FAILURE(start_with_access(access, x.display(), c.hotkey));
        SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) { return s.password_available || !s.running; });
        ASSERT_TRUE(v.password_available) << v.error;
        EXPECT_THROW(viewer->authenticate_password(v.request_id, std::string(257, 'a')), std::invalid_argument);
        viewer->authenticate_password(v.request_id, c.typed);
        if (c.active) {
            v = wait_phase(*viewer, "active");
            EXPECT_EQ(v.phase, "active") << v.error;
            EXPECT_EQ(v.access_error, "");
            EXPECT_EQ(wait_phase(*host, "active").authorization, "password");
            EXPECT_THROW(viewer->authenticate_password(v.request_id, std::string(kRightPassword)), std::logic_error);
        } else {
            v = wait_for(*viewer, [&](const SessionStatus& s) {
                return (!s.password_pending && s.access_error == c.access_error) || !s.running;
            });
            EXPECT_EQ(v.access_error, c.access_error);
            EXPECT_EQ(v.phase, "awaiting_consent");
        }
        viewer->stop();
        host->stop();
    }
}

TEST_F(Unattended, UntrustingTheDeviceEndsTheSessionWithItsReason) {
    auto access = make_access_policy();
    access->trust_device(viewer_identity->public_key(), "view");
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    SessionOptions h = host_options();
    h.access_policy = access;
    start_pair(h, viewer_options());
    const SessionStatus waiting = wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
    host->report_hotkey(waiting.request_id, false);
    ASSERT_EQ(wait_phase(*host, "active").authorization, "trusted_device");
    ASSERT_EQ(wait_phase(*viewer, "active").phase, "active");
    access->untrust_device(viewer_identity->public_key());
    const SessionStatus s = wait_ended(*host);
    EXPECT_EQ(s.phase, "closed");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.detail, kUnattendedPolicyChangedDetail);
    EXPECT_EQ(wait_ended(*viewer).phase, "closed");
}

TEST_F(Unattended, APasswordChangeWhileTheViewerStreamsInputEndsTheSessionByTheRecheck) {
    // The change holds the policy's lock through a derivation, which the
    // re-check may wait behind while input keeps arriving; the session ends
    // by the re-check, never by the event queue.
    auto access = make_access_policy();
    access->trust_device(viewer_identity->public_key(), "full");
    remote::media::testing::PrivateXServer x;
    ASSERT_NO_FATAL_FAILURE(start_with_access(access, x.display(), true));
    ASSERT_EQ(wait_for(*host, [](const SessionStatus& s) { return s.control_phase == "enabled" || !s.running; })
                  .control_phase,
              "enabled");
    const std::uint64_t generation = wait_for(*viewer, [](const SessionStatus& s) {
                                         return s.control_phase == "enabled" || !s.running;
                                     }).control_generation;
    // The change starts once the host is applying the stream. The viewer
    // sends on as fast as both session threads take the input: at most
    // kInFlight events wait in the viewer's queue and at most kInFlight on
    // their way into the host's, which a host pass slowed by a loaded machine
    // would otherwise overflow (its bound is 32). Those still arrive while
    // the host is held by the re-check.
    constexpr std::uint64_t kInFlight = 8;
    std::jthread change;
    std::uint64_t submitted = 0;
    for (int i = 0; i < 5000; ++i) {
        const SessionStatus now = host->snapshot();
        if (!now.running) break;
        if (!change.joinable() && now.input_applied > 0) {
            change = std::jthread([access] { access->set_password(kRightPassword, "view"); });
        }
        if (!wait_for(*viewer,
                      [&](const SessionStatus& s) { return s.input_sent + kInFlight >= submitted + 2 || !s.running; })
                 .running ||
            !wait_for(*host, [&](const SessionStatus& s) {
                 return s.input_received + kInFlight >= submitted + 2 || !s.running;
             }).running) {
            break;
        }
        viewer->submit_input(generation, RcInputEvent{kInputHeartbeat, 0, 0, 0, 0});
        viewer->submit_input(generation, RcInputEvent{kInputPointerMove, i % 65536, 100, 0, 0});
        submitted += 2;
        std::this_thread::sleep_for(2ms);
    }
    const SessionStatus h = wait_ended(*host);
    EXPECT_TRUE(change.joinable());
    EXPECT_EQ(h.phase, "closed");
    EXPECT_EQ(h.error, "");
    EXPECT_EQ(h.detail, kUnattendedPolicyChangedDetail);
}

TEST_F(Unattended, APasswordOfferAfterApprovalIsIgnoredButBeforeConfirmationEndsTheSession) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    SessionOptions h = host_options();
    h.access_policy = make_access_policy();
    start_pair(h, viewer_options());
    const SessionStatus waiting = wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
    host->accept_permissions(waiting.request_id, false, false, 0);
    SessionStatus v = wait_phase(*viewer, "active");
    ASSERT_EQ(v.phase, "active") << v.error;
    callbacks_of(false).on_control(host_status_message(v));
    host->stop();  // the viewer's session stays until the host's stop arrives
    v = wait_ended(*viewer);
    EXPECT_EQ(v.phase, "closed");
    EXPECT_EQ(v.error, "");
    EXPECT_FALSE(v.password_available);

    // A viewer that has not confirmed stays in "verifying".
    port = test_ports::free_loopback_port();
    h.port = port;
    SessionOptions unconfirmed = viewer_options();
    unconfirmed.auto_confirm = false;
    start_pair(h, unconfirmed);
    v = wait_phase(*viewer, "verifying");
    ASSERT_EQ(v.phase, "verifying") << v.error;
    callbacks_of(false).on_control(host_status_message(v));
    v = wait_ended(*viewer);
    EXPECT_EQ(v.phase, "failed");
    EXPECT_EQ(v.error, "Unattended message arrived before device authentication");
}

}  // namespace
