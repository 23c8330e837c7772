// test-labels: unit
#include "remote/engine/session_policy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "remote/engine/session_control.hpp"
#include "remote/input/input_backend.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
using remote::hex_upper_grouped;
using Bytes = std::vector<std::uint8_t>;

Bytes32 filled(std::uint8_t v) {
    Bytes32 b{};
    b.fill(v);
    return b;
}

// One side of a session: its status, its sync context and what it sent.
struct Side : PeerLink {
    SessionStatus status;
    SyncContext sync;
    std::vector<Bytes> outbox;  // not yet delivered
    std::vector<Bytes> sent;    // everything sent
    bool video = false;
    SyncContext::Clock::time_point now{};  // the side's steady time, moved by the test

    Side(bool host, const Bytes32& session_id) {
        RcSession* raw = nullptr;
        EXPECT_EQ(rc_session_create(host ? kRoleHost : kRoleViewer, session_id.data(), &raw), kRcOk);
        sync.core.reset(raw);
        sync.status = &status;
        sync.host = host;
        sync.inbox = std::make_shared<Inbox>();
        sync.peer = this;
        sync.video_format = {1280, 720, 30, 4'000'000, {}};
        sync.clock = [this] { return now; };
        status.role = host ? "host" : "viewer";
        status.phase = "connecting";
        status.device_signature_verified = true;
        status.system_keys_available = true;
    }
    void send_control(std::span<const std::uint8_t> bytes) override {
        outbox.emplace_back(bytes.begin(), bytes.end());
        sent.emplace_back(bytes.begin(), bytes.end());
    }
    void accept_video(bool accepted) override { video = accepted; }
    std::uint32_t state() const { return sync.policy.state; }
    std::vector<Bytes> sent_with_magic(std::string_view magic) const {
        std::vector<Bytes> out;
        for (const Bytes& m : sent) {
            if (m.size() >= 4 && std::equal(magic.begin(), magic.end(), m.begin())) out.push_back(m);
        }
        return out;
    }
};

// Two cores bound to one transcript; messages go across when pumped.
struct Session {
    Bytes32 session_id = filled(0x5A);
    std::string offer = "v=0\r\ns=host\r\n";
    std::string answer = "v=0\r\ns=viewer\r\n";
    Side host{true, session_id};
    Side viewer{false, session_id};

    Session() {
        for (Side* side : {&host, &viewer}) {
            EXPECT_EQ(rc_session_bind(side->sync.core.get(), filled(1).data(), filled(2).data(), filled(3).data(),
                                      filled(4).data(), 1280, 720, 30, 0x42C01F,
                                      reinterpret_cast<const std::uint8_t*>(offer.data()), offer.size(),
                                      reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
                      kRcOk);
            EXPECT_EQ(rc_session_read_transcript(side->sync.core.get(), side->sync.binding.data()), kRcOk);
        }
    }
    void authenticate() {
        EXPECT_EQ(rc_session_authenticate_transport(host.sync.core.get(), filled(4).data()), kRcOk);
        EXPECT_EQ(rc_session_authenticate_transport(viewer.sync.core.get(), filled(3).data()), kRcOk);
        host.sync.sync_core_policy();
        viewer.sync.sync_core_policy();
    }
    // Delivers every queued message until both sides are quiet.
    void pump() {
        for (bool moved = true; moved;) {
            moved = false;
            for (Side* from : {&host, &viewer}) {
                Side& to = from == &host ? viewer : host;
                std::vector<Bytes> messages;
                messages.swap(from->outbox);
                for (const Bytes& m : messages) {
                    moved = true;
                    if (m.size() >= 4 && std::equal(m.begin(), m.begin() + 4, "ZKS1")) {
                        to.sync.receive_system_keys(m);
                        continue;
                    }
                    std::array<std::uint8_t, 112> reply{};
                    std::uint64_t reply_length = 0, text_length = 0;
                    RcInputEvent event{};
                    std::array<std::uint8_t, 1024> text{};
                    ASSERT_EQ(rc_session_receive(to.sync.core.get(), m.data(), m.size(), reply.data(), reply.size(),
                                                 &reply_length, &event, text.data(), text.size(), &text_length),
                              kRcOk);
                    if (reply_length != 0) to.send_control(std::span(reply.data(), reply_length));
                    to.sync.sync_core_policy();
                }
            }
        }
    }
    void to_awaiting_consent() {
        authenticate();
        host.sync.plain(rc_session_confirm, "Confirm connection");
        viewer.sync.plain(rc_session_confirm, "Confirm connection");
        pump();
    }
    void to_active(bool with_input, std::uint32_t mask) {
        to_awaiting_consent();
        host.sync.permission_mask = mask;
        host.sync.accept_permissions(with_input, "Accept connection permissions");
        pump();
    }
};

struct Synced {
    std::string phase;
    bool can_confirm, can_approve, can_request, can_grant, can_revoke;
    std::string control_phase;
    bool control_granted;
    std::uint64_t generation;
    std::uint32_t reason;
    bool operator==(const Synced&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Synced& s) {
    return out << s.phase << " confirm=" << s.can_confirm << " approve=" << s.can_approve
               << " request=" << s.can_request << " grant=" << s.can_grant << " revoke=" << s.can_revoke << " "
               << s.control_phase << " granted=" << s.control_granted << " gen=" << s.generation
               << " reason=" << s.reason;
}
Synced synced(const SessionStatus& s) {
    return {s.phase,
            s.can_confirm,
            s.can_approve,
            s.can_request_control,
            s.can_grant_control,
            s.can_revoke_control,
            s.control_phase,
            s.control_granted,
            s.control_generation,
            s.core_reason};
}

TEST(SessionPolicy, FieldsFollowTheCoreThroughASession) {
    Session s;
    struct Step {
        const char* name;
        std::function<void()> act;
        Synced host, viewer;
    } steps[] = {
        {"transport verified",
         [&] { s.authenticate(); },
         {"verifying", true, false, false, false, false, "off", false, 0, 0},
         {"verifying", true, false, false, false, false, "off", false, 0, 0}},
        {"host confirms",
         [&] {
             s.host.sync.plain(rc_session_confirm, "Confirm connection");
             s.pump();
         },
         {"verifying", false, false, false, false, false, "off", false, 0, 0},
         {"verifying", true, false, false, false, false, "off", false, 0, 0}},
        {"viewer confirms",
         [&] {
             s.viewer.sync.plain(rc_session_confirm, "Confirm connection");
             s.pump();
         },
         {"awaiting_consent", false, true, false, false, false, "off", false, 0, 0},
         {"awaiting_consent", false, false, false, false, false, "off", false, 0, 0}},
        {"host accepts without input",
         [&] {
             s.host.sync.accept_permissions(false, "Accept connection permissions");
             s.pump();
         },
         {"active", false, false, false, false, false, "off", false, 0, 0},
         {"active", false, false, true, false, false, "off", false, 0, 0}},
        {"viewer requests input",
         [&] {
             s.viewer.sync.plain(rc_session_request_input, "Request input control");
             s.pump();
         },
         {"active", false, false, false, true, true, "requested", false, 1, 0},
         {"active", false, false, false, false, true, "requested", false, 1, 0}},
        {"host grants",
         [&] {
             s.host.sync.grant_input(s.host.status.control_generation, "Grant input control");
             s.pump();
         },
         {"active", false, false, false, false, true, "enabled", true, 1, 0},
         {"active", false, false, false, false, true, "enabled", true, 1, 0}},
        {"host revokes",
         [&] {
             s.host.sync.revoke_input_control();
             s.pump();
         },
         {"active", false, false, false, false, false, "off", false, 1, 0},
         {"active", false, false, true, false, false, "off", false, 1, 0}},
        {"viewer requests again",
         [&] {
             s.viewer.sync.plain(rc_session_request_input, "Request input control");
             s.pump();
         },
         {"active", false, false, false, true, true, "requested", false, 2, 0},
         {"active", false, false, false, false, true, "requested", false, 2, 0}},
        {"host denies",
         [&] {
             s.host.sync.deny_input(2, "Deny input control");
             s.pump();
         },
         {"active", false, false, false, false, false, "off", false, 2, 0},
         {"active", false, false, true, false, false, "off", false, 2, 0}},
        {"viewer stops",
         [&] {
             s.viewer.sync.plain(rc_session_stop, "Stop local session");
             s.pump();
         },
         {"closed", false, false, false, false, false, "off", false, 2, kRcPeerStopped},
         {"closed", false, false, false, false, false, "off", false, 2, kRcStoppedLocally}},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(synced(s.host.status), step.host) << step.name;
        EXPECT_EQ(synced(s.viewer.status), step.viewer) << step.name;
    }
    EXPECT_EQ(s.host.status.comparison, s.viewer.status.comparison);
    EXPECT_EQ(s.host.status.comparison, hex_upper_grouped(s.host.sync.binding, true));
    EXPECT_TRUE(s.host.status.transport_verified && s.host.status.local_confirmed && s.host.status.peer_confirmed);
}

TEST(SessionPolicy, AcceptingWithInputGrantsControlAtOnce) {
    Session s;
    s.to_active(true, 0xFB);
    EXPECT_EQ(synced(s.host.status), (Synced{"active", false, false, false, false, true, "enabled", true, 1, 0}));
    EXPECT_EQ(synced(s.viewer.status), (Synced{"active", false, false, false, false, true, "enabled", true, 1, 0}));
    EXPECT_TRUE(s.host.status.session_window_allowed);
    EXPECT_TRUE(s.host.status.elevated_windows_allowed);
    EXPECT_FALSE(s.viewer.status.session_window_allowed);

    // A pending revocation takes the window permissions away at the next sync.
    s.host.sync.inbox->revoke_requested = true;
    s.host.sync.sync_core_policy();
    EXPECT_FALSE(s.host.status.session_window_allowed);
    s.host.sync.check_revocation();
    EXPECT_FALSE(s.host.sync.inbox->revoke_requested);
    EXPECT_EQ(s.host.status.control_phase, "off");
}

TEST(SessionPolicy, SystemPermissionsOfTheHost) {
    struct Case {
        std::uint32_t mask;
        bool with_input, service;
        std::uint32_t host, viewer;
    } cases[] = {
        {0xFB, true, false, 0x1E, 0x1E}, {0xFB, true, true, 0x1F, 0x1F},  {0x20, true, false, 0x04, 0x04},
        {0xFB, false, true, 0, 0},       {0x01, true, false, 0x04, 0x04},
    };
    for (const auto& c : cases) {
        Session s;
        s.host.sync.security_service_available = c.service;
        s.to_active(c.with_input, c.mask);
        EXPECT_EQ(s.host.status.system_permissions, c.host) << std::hex << c.mask;
        EXPECT_EQ(s.viewer.status.system_permissions, c.viewer) << std::hex << c.mask;
    }
}

TEST(SessionPolicy, SystemKeyStatusIsSentOncePerChange) {
    Session s;
    s.to_active(false, 0xFB);
    // The first sync in the active state sent one message, permissions 0.
    auto messages = s.host.sent_with_magic("ZKS1");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(decode_system_key_message(messages[0], s.host.sync.binding), (SystemKeyStatus{0, 0, 0}));
    for (int i = 0; i < 3; ++i) s.host.sync.sync_core_policy();
    EXPECT_EQ(s.host.sent_with_magic("ZKS1").size(), 1u);

    // Each change sends the next one: the request's new generation, then the
    // permissions of the grant.
    s.viewer.sync.plain(rc_session_request_input, "Request input control");
    s.pump();
    s.host.sync.grant_input(s.host.status.control_generation, "Grant input control");
    s.pump();
    messages = s.host.sent_with_magic("ZKS1");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(decode_system_key_message(messages[1], s.host.sync.binding), (SystemKeyStatus{1, 0, 0}));
    EXPECT_EQ(decode_system_key_message(messages[2], s.host.sync.binding), (SystemKeyStatus{1, 0x1E, 0}));
    EXPECT_EQ(s.viewer.status.system_permissions, 0x1Eu);

    // A status change sends again.
    s.host.status.system_error = 5;
    s.host.sync.sync_core_policy();
    messages = s.host.sent_with_magic("ZKS1");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(decode_system_key_message(messages[3], s.host.sync.binding), (SystemKeyStatus{1, 0x1E, 5}));
    s.pump();
    EXPECT_EQ(s.viewer.status.system_error, 5u);
}

TEST(SessionPolicy, ViewerShowsPermissionsOnlyForTheCurrentGeneration) {
    Session s;
    s.to_active(true, 0xFB);
    ASSERT_EQ(s.viewer.status.control_generation, 1u);
    Bytes old;
    encode_system_key_message(old, s.viewer.sync.binding, {0, 0x1E, 1460});
    s.viewer.sync.receive_system_keys(old);
    EXPECT_EQ(s.viewer.status.system_permissions, 0u);
    EXPECT_EQ(s.viewer.status.system_error, 1460u);

    Bytes current;
    encode_system_key_message(current, s.viewer.sync.binding, {1, 0x1E, 0});
    s.viewer.sync.receive_system_keys(current);
    EXPECT_EQ(s.viewer.status.system_permissions, 0x1Eu);

    Bytes wrong = current;
    wrong[44] = 32;
    EXPECT_THROW(
        try { s.viewer.sync.receive_system_keys(wrong); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid system key permission bits");
            throw;
        },
        std::runtime_error);
    wrong = current;
    wrong[10] ^= 1;
    EXPECT_THROW(
        try { s.viewer.sync.receive_system_keys(wrong); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid system key status");
            throw;
        },
        std::runtime_error);
}

// A backend that can't release anything.
class BrokenBackend : public remote::input::InputBackend {
public:
    remote::input::SendOutcome send(std::span<const remote::input::InjectedEvent> events, bool) override {
        return {events.size(), 0};
    }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
    void reset() override { throw std::runtime_error("Input device went away"); }
};

TEST(SessionPolicy, RevocationWithAFailingInjector) {
    Session s;
    s.host.sync.host_input = std::make_shared<remote::input::HostInput>(std::make_unique<BrokenBackend>());
    s.to_active(true, 0xFB);
    s.host.sync.injector_armed = true;
    s.host.sync.revoke_input_control();
    s.pump();
    EXPECT_FALSE(s.host.status.control_granted);
    EXPECT_FALSE(s.viewer.status.control_granted);
    EXPECT_FALSE(s.host.sync.injector_armed);
    EXPECT_EQ(s.host.status.input_error, "Input device went away");

    // The same through a revocation asked for from outside, with the text
    // the caller's thread recorded.
    Session t;
    t.to_active(true, 0xFB);
    t.host.sync.inbox->input_error = "Revoked by the local user";
    t.host.sync.inbox->revoke_requested = true;
    t.host.sync.check_revocation();
    EXPECT_FALSE(t.host.status.control_granted);
    EXPECT_EQ(t.host.status.input_error, "Revoked by the local user");
}

TEST(SessionPolicy, TheViewerIsToldWhenTheHostEndsControl) {
    struct Case {
        const char* name;
        std::function<void(Session&)> end;
        std::string host_error, viewer_error;
    };
    const std::vector<Case> cases = {
        {"host liveness",
         [](Session& s) {
             s.host.status.input_error = std::string(kInputLivenessText);
             s.host.sync.revoke_input_control();
         },
         std::string(kInputLivenessText), std::string(kControlEndedByHostText)},
        {"host user", [](Session& s) { s.host.sync.revoke_input_control(); }, "", std::string(kControlEndedByHostText)},
        {"host user while the viewer's input flows",
         [](Session& s) {
             s.viewer.sync.input_sent(s.viewer.now);
             s.viewer.now += std::chrono::milliseconds(400);
             s.viewer.sync.input_sent(s.viewer.now);
             s.viewer.now += std::chrono::milliseconds(400);
             s.host.sync.revoke_input_control();
         },
         "", std::string(kControlEndedByHostText)},
        // The viewer's collector thread was held: nothing of its input went
        // out for longer than the host waits.
        {"host liveness after the viewer fell silent",
         [](Session& s) {
             s.viewer.sync.input_sent(s.viewer.now);
             s.viewer.now += kInputLiveness + std::chrono::milliseconds(100);
             s.host.status.input_error = std::string(kInputLivenessText);
             s.host.sync.revoke_input_control();
         },
         std::string(kInputLivenessText), std::string(kControlEndedViewerSilentText)},
        // The viewer's session thread was held: the input queued meanwhile
        // goes out in a burst just before the host's end is read.
        {"host liveness after the viewer's session thread was held",
         [](Session& s) {
             s.viewer.sync.input_sent(s.viewer.now);
             s.viewer.now += std::chrono::seconds(8);
             s.viewer.sync.input_sent(s.viewer.now);
             s.host.status.input_error = std::string(kInputLivenessText);
             s.host.sync.revoke_input_control();
         },
         std::string(kInputLivenessText), std::string(kControlEndedViewerSilentText)},
        {"viewer itself", [](Session& s) { s.viewer.sync.revoke_input_control(); }, "", ""},
        {"session stopped", [](Session& s) { s.host.sync.plain(rc_session_stop, "Stop local session"); }, "", ""},
    };
    for (const Case& c : cases) {
        Session s;
        s.to_active(true, 0xFB);
        ASSERT_TRUE(s.viewer.status.control_granted) << c.name;
        c.end(s);
        s.pump();
        EXPECT_FALSE(s.viewer.status.control_granted) << c.name;
        EXPECT_EQ(s.host.status.input_error, c.host_error) << c.name;
        EXPECT_EQ(s.viewer.status.input_error, c.viewer_error) << c.name;
        if (s.viewer.state() != kStateActive) continue;

        // A new request clears both; the grant keeps them clear.
        s.viewer.sync.plain(rc_session_request_input, "Request input control");
        s.pump();
        EXPECT_EQ(s.viewer.status.input_error, "") << c.name;
        EXPECT_EQ(s.host.status.input_error, "") << c.name;
        s.host.sync.grant_input(s.host.status.control_generation, "Grant input control");
        s.pump();
        EXPECT_TRUE(s.viewer.status.control_granted) << c.name;
        EXPECT_EQ(s.viewer.status.input_error, "") << c.name;
    }
}

// A request the host declines tells the viewer so; one the viewer withdrew
// itself says nothing. A new request clears what the last one said.
TEST(SessionPolicy, TheViewerIsToldWhenTheHostDeclinesItsRequest) {
    struct Case {
        const char* name;
        bool host_declines;
        std::string viewer_error;
    };
    const Case cases[] = {{"host declines", true, std::string(kControlRequestDeclinedText)},
                          {"viewer withdraws", false, ""}};
    for (const Case& c : cases) {
        Session s;
        s.to_active(false, 0);
        s.viewer.sync.plain(rc_session_request_input, "Request input control");
        s.pump();
        ASSERT_TRUE(s.host.status.can_grant_control) << c.name;
        EXPECT_EQ(s.viewer.status.control_phase, "requested") << c.name;
        if (c.host_declines) {
            s.host.sync.deny_input(s.host.status.control_generation, "Deny input control");
        } else {
            s.viewer.sync.revoke_input_control();
        }
        s.pump();
        EXPECT_EQ(s.viewer.status.control_phase, "off") << c.name;
        EXPECT_FALSE(s.viewer.status.control_granted) << c.name;
        EXPECT_EQ(s.viewer.status.input_error, c.viewer_error) << c.name;
        EXPECT_EQ(s.host.status.input_error, "") << c.name;

        s.viewer.sync.plain(rc_session_request_input, "Request input control");
        s.pump();
        EXPECT_EQ(s.viewer.status.input_error, "") << c.name;
        s.host.sync.grant_input(s.host.status.control_generation, "Grant input control");
        s.pump();
        EXPECT_TRUE(s.viewer.status.control_granted) << c.name;
        EXPECT_EQ(s.viewer.status.input_error, "") << c.name;
    }
}

TEST(SessionPolicy, AuthorizeLocalAccess) {
    Session s;
    s.to_awaiting_consent();
    ASSERT_TRUE(s.host.status.can_approve);
    remote::identity::AccessGrant grant;
    grant.allow_control = true;
    grant.allow_clipboard = true;
    grant.system_permissions = 0x22;
    s.host.sync.authorize_local_access(grant, authorization::kTrustedDevice);
    EXPECT_EQ(s.host.state(), static_cast<std::uint32_t>(kStateApproved));
    EXPECT_EQ(s.host.status.phase, "awaiting_ack");
    EXPECT_EQ(s.host.status.authorization, "trusted_device");
    EXPECT_TRUE(s.host.status.control_permitted);
    EXPECT_TRUE(s.host.status.clipboard_permitted);
    EXPECT_EQ(s.host.sync.permission_mask, 0x22u);
    EXPECT_EQ(s.host.sync.unattended_grant, grant);
    s.pump();
    EXPECT_EQ(s.host.status.phase, "active");
    EXPECT_EQ(s.host.status.control_phase, "enabled");
}

TEST(SessionPolicy, VideoAcceptanceFollowsTheViewersActiveState) {
    Session s;
    // Bound but not verified (core state 1): the phase the thread set stays.
    s.viewer.sync.sync_core_policy();
    EXPECT_EQ(s.viewer.status.phase, "connecting");
    EXPECT_FALSE(s.viewer.video);
    EXPECT_FALSE(s.viewer.sync.decoder);

    s.to_active(false, 0);
    EXPECT_TRUE(s.viewer.video);
    ASSERT_TRUE(s.viewer.sync.gpu && s.viewer.sync.decoder && s.viewer.sync.converter);
    EXPECT_EQ(s.viewer.sync.converter->input_width(), 1280u);
    EXPECT_EQ(s.viewer.sync.converter->output_height(), 720u);
    EXPECT_FALSE(s.host.video);  // the host never accepts video

    s.viewer.sync.plain(rc_session_stop, "Stop local session");
    EXPECT_FALSE(s.viewer.video);
}

TEST(SessionPolicy, CoreRefusalsNameTheirStep) {
    Session s;
    // Confirming before the transport was verified is refused by the core.
    try {
        s.viewer.sync.plain(rc_session_confirm, "Confirm connection");
        FAIL() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Confirm connection rejected (session core 2)");
    }
    EXPECT_NO_THROW(check_core_status(kRcOk, "Anything"));
}

}  // namespace
