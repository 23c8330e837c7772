// test-labels: unit
#include "remote/lan/session_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "remote/lan/control_message.hpp"
#include "remote/lan/transcript.hpp"

namespace {

using namespace remote::lan;
using remote::Bytes32;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kMsg = kControlMessageSize;

Bytes32 filled(std::uint8_t v) {
    Bytes32 b;
    b.fill(v);
    return b;
}

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

struct Out {
    RcResult result;
    Bytes message;
};

struct Received {
    RcResult result;
    Bytes reply;
    RcInputEvent event;
    std::string text;
};

// Runs one emitting call with a 1136-byte buffer and a written length that
// starts out non-zero, so the call must reset it.
template <class Call>
Out emitting(Call call) {
    std::array<std::uint8_t, kMsg + kMaxControlText> buffer{};
    std::uint64_t written = 777;
    const RcResult r = call(buffer.data(), buffer.size(), &written);
    EXPECT_TRUE(written == 0 || (written >= kMsg && written <= buffer.size())) << written;
    if (r != kRcOk) {
        EXPECT_EQ(written, 0u);
    }
    if (written > buffer.size()) written = 0;
    return {r, Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(written))};
}

RcControlMessage header(const Bytes& message) {
    EXPECT_GE(message.size(), kMsg);
    return read_control_message(message.data());
}

class Core {
public:
    Core(std::uint32_t role, const Bytes32& session_id) {
        RcSession* raw = nullptr;
        EXPECT_EQ(rc_session_create(role, session_id.data(), &raw), kRcOk);
        handle_.reset(raw);
    }

    RcSession* s() const { return handle_.get(); }

    RcSessionPolicy policy() const {
        RcSessionPolicy p{};
        EXPECT_EQ(rc_session_policy(s(), &p), kRcOk);
        return p;
    }
    std::uint32_t state() const { return policy().state; }
    std::uint32_t input() const { return policy().input_control_state; }
    std::uint32_t reason() const { return policy().close_reason; }
    Bytes32 transcript() const {
        Bytes32 t{};
        EXPECT_EQ(rc_session_read_transcript(s(), t.data()), kRcOk);
        return t;
    }

    Out confirm() {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_confirm(s(), o, c, w); });
    }
    Out approve() {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_approve_viewing(s(), o, c, w); });
    }
    Out accept(std::uint32_t with_input) {
        return emitting(
            [&](auto* o, auto c, auto* w) { return rc_session_accept_permissions(s(), with_input, o, c, w); });
    }
    Out reject() {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_reject_viewing(s(), o, c, w); });
    }
    Out stop() {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_stop(s(), o, c, w); });
    }
    Out request() {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_request_input(s(), o, c, w); });
    }
    Out grant(std::uint64_t id) {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_grant_input(s(), id, o, c, w); });
    }
    Out deny(std::uint64_t id) {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_deny_input(s(), id, o, c, w); });
    }
    Out revoke() {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_revoke_input(s(), o, c, w); });
    }
    Out send_input(std::uint64_t id, const RcInputEvent& event) {
        return emitting([&](auto* o, auto c, auto* w) { return rc_session_send_input(s(), id, &event, o, c, w); });
    }
    Out send_text(std::uint64_t id, const std::string& text) {
        return emitting([&](auto* o, auto c, auto* w) {
            return rc_session_send_text(s(), id, bytes_of(text), text.size(), o, c, w);
        });
    }

    Received receive(const Bytes& message, std::uint64_t text_capacity = kMaxControlText, std::uint64_t skipped = 0) {
        std::array<std::uint8_t, kMsg> reply{};
        std::array<std::uint8_t, kMaxControlText> text{};
        std::uint64_t reply_length = 99;
        std::uint64_t text_length = 99;
        RcInputEvent event{9, 9, 9, 9, 9};
        const RcResult r =
            skipped == 0
                ? rc_session_receive(s(), message.data(), message.size(), reply.data(), reply.size(), &reply_length,
                                     &event, text.data(), text_capacity, &text_length)
                : rc_session_receive_run(s(), skipped, message.data(), message.size(), reply.data(), reply.size(),
                                         &reply_length, &event, text.data(), text_capacity, &text_length);
        EXPECT_TRUE(reply_length == 0 || reply_length == kMsg) << reply_length;
        EXPECT_LE(text_length, text_capacity);
        if (r == kRcOk) ++accepted;
        return {r, Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(reply_length)), event,
                std::string(reinterpret_cast<const char*>(text.data()), text_length)};
    }

    std::uint64_t accepted = 0;  // messages this core accepted, for forging the next one

private:
    RcSessionHandle handle_;
};

// Two cores of one session in one process; every emitted message is handed
// to the other core, and automatic replies go back the same way.
struct Pair {
    Bytes32 session_id = filled(0x5A);
    Bytes32 host_nonce = filled(0x11);
    Bytes32 viewer_nonce = filled(0x22);
    Bytes32 host_fingerprint = filled(0x33);
    Bytes32 viewer_fingerprint = filled(0x44);
    std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=host\r\n";
    std::string answer = "v=0\r\no=- 2 1 IN IP4 127.0.0.1\r\ns=viewer\r\n";
    Core host{kRoleHost, session_id};
    Core viewer{kRoleViewer, session_id};

    Core& peer_of(Core& c) { return &c == &host ? viewer : host; }

    RcResult bind(Core& c, const std::string& offer_text, const std::string& answer_text) {
        return rc_session_bind(c.s(), host_nonce.data(), viewer_nonce.data(), host_fingerprint.data(),
                               viewer_fingerprint.data(), 1920, 1080, 30, 0x42C028, bytes_of(offer_text),
                               offer_text.size(), bytes_of(answer_text), answer_text.size());
    }
    void bind() {
        ASSERT_EQ(bind(host, offer, answer), kRcOk);
        ASSERT_EQ(bind(viewer, offer, answer), kRcOk);
    }
    void verify() {
        bind();
        ASSERT_EQ(rc_session_authenticate_transport(host.s(), viewer_fingerprint.data()), kRcOk);
        ASSERT_EQ(rc_session_authenticate_transport(viewer.s(), host_fingerprint.data()), kRcOk);
    }
    void confirm() {
        verify();
        const Out h = host.confirm();
        const Out v = viewer.confirm();
        ASSERT_EQ(h.result, kRcOk);
        ASSERT_EQ(v.result, kRcOk);
        pump(viewer, h.message);
        pump(host, v.message);
    }
    void approve_path() {
        confirm();
        const Out a = host.approve();
        ASSERT_EQ(a.result, kRcOk);
        pump(viewer, a.message);
    }
    void accept_path(std::uint32_t with_input) {
        confirm();
        const Out a = host.accept(with_input);
        ASSERT_EQ(a.result, kRcOk);
        pump(viewer, a.message);
    }
    // viewer requests, host grants, viewer acknowledges.
    void input_path() {
        approve_path();
        pump(host, viewer.request().message);
        pump(viewer, host.grant(host.policy().input_request_id).message);
    }

    // Hands `message` to `to`, expects it accepted, and carries any reply back.
    Received pump(Core& to, const Bytes& message) {
        EXPECT_FALSE(message.empty());
        Received r = to.receive(message);
        EXPECT_EQ(r.result, kRcOk);
        if (!r.reply.empty()) {
            const Received back = peer_of(to).receive(r.reply);
            EXPECT_EQ(back.result, kRcOk);
            EXPECT_TRUE(back.reply.empty());
        }
        return r;
    }

    // A message as the peer of `to` would send it next, with free type and value.
    Bytes forge(Core& to, std::uint8_t type, std::uint64_t value, RcInputEvent event = {},
                const std::string& text = {}) {
        RcControlMessage m;
        m.type = type;
        m.sender_role = static_cast<std::uint8_t>(&to == &host ? kRoleViewer : kRoleHost);
        m.session_id = session_id;
        m.sequence = to.accepted + 1;
        m.transcript = to.transcript();
        m.reason = required_reason(type);
        m.value = value;
        m.event = event;
        Bytes out(kMsg);
        write_control_message(m, out.data());
        out.insert(out.end(), text.begin(), text.end());
        return out;
    }
};

// ---------------------------------------------------------------------------
// Whole handshakes between two cores

TEST(SessionCore, ApproveViewingPathReachesActiveOnBothSides) {
    Pair p;
    p.verify();
    EXPECT_EQ(p.host.transcript(), p.viewer.transcript());
    EXPECT_EQ(p.host.state(), kStateVerified);
    EXPECT_EQ(p.host.policy().verified, 1u);

    const Out host_confirm = p.host.confirm();
    ASSERT_EQ(host_confirm.result, kRcOk);
    EXPECT_EQ(p.host.state(), kStateVerified);  // waits for the peer's confirm
    EXPECT_EQ(p.host.policy().local_confirmed, 1u);
    p.pump(p.viewer, host_confirm.message);
    EXPECT_EQ(p.viewer.policy().peer_confirmed, 1u);
    EXPECT_EQ(p.viewer.state(), kStateVerified);
    p.pump(p.host, p.viewer.confirm().message);
    EXPECT_EQ(p.viewer.state(), kStateConfirmed);
    EXPECT_EQ(p.host.state(), kStateConfirmed);
    EXPECT_EQ(p.host.policy().host_awaiting_approval, 1u);
    EXPECT_EQ(p.viewer.policy().host_awaiting_approval, 0u);

    const Out approve = p.host.approve();
    ASSERT_EQ(approve.result, kRcOk);
    EXPECT_EQ(p.host.state(), kStateApproved);
    const Received at_viewer = p.viewer.receive(approve.message);
    ASSERT_EQ(at_viewer.result, kRcOk);
    ASSERT_EQ(at_viewer.reply.size(), kMsg);
    EXPECT_EQ(header(at_viewer.reply).type, kMsgViewingAcknowledged);
    EXPECT_EQ(p.viewer.state(), kStateActive);
    EXPECT_EQ(p.host.receive(at_viewer.reply).result, kRcOk);

    const RcSessionPolicy h = p.host.policy();
    const RcSessionPolicy v = p.viewer.policy();
    EXPECT_EQ(h.state, kStateActive);
    EXPECT_EQ(h.host_active, 1u);
    EXPECT_EQ(h.viewer_active, 0u);
    EXPECT_EQ(h.host_awaiting_approval, 0u);
    EXPECT_EQ(v.viewer_active, 1u);
    EXPECT_EQ(v.viewer_may_request_input, 1u);
    EXPECT_EQ(h.input_control_state, kInputNone);
    EXPECT_EQ(h.close_reason, 0u);
}

TEST(SessionCore, AcceptPermissionsWithInputGrantsControlAtOnce) {
    Pair p;
    p.confirm();
    const Out accept = p.host.accept(1);
    ASSERT_EQ(accept.result, kRcOk);
    EXPECT_EQ(header(accept.message).value, 1u);
    EXPECT_EQ(p.host.state(), kStateApproved);
    EXPECT_EQ(p.host.input(), kInputGranted);
    EXPECT_EQ(p.host.policy().input_request_id, 1u);

    const Received at_viewer = p.viewer.receive(accept.message);
    ASSERT_EQ(at_viewer.result, kRcOk);
    EXPECT_EQ(header(at_viewer.reply).type, kMsgPermissionsAcknowledged);
    EXPECT_EQ(header(at_viewer.reply).value, 1u);
    EXPECT_EQ(p.viewer.policy().viewer_input_active, 1u);
    EXPECT_EQ(p.viewer.policy().input_request_id, 1u);
    EXPECT_EQ(p.host.receive(at_viewer.reply).reply.size(), 0u);
    EXPECT_EQ(p.host.policy().host_input_active, 1u);
    EXPECT_EQ(p.host.state(), kStateActive);

    // Input and text flow at once with request id 1.
    const RcInputEvent move{remote::kInputPointerMove, 100, 200, 0, 0};
    const Received event = p.pump(p.host, p.viewer.send_input(1, move).message);
    EXPECT_EQ(std::memcmp(&event.event, &move, sizeof move), 0);
    EXPECT_EQ(p.pump(p.host, p.viewer.send_text(1, "héllo wörld").message).text, "héllo wörld");
}

TEST(SessionCore, AcceptPermissionsWithoutInputLeavesControlOff) {
    Pair p;
    p.accept_path(0);
    EXPECT_EQ(p.host.state(), kStateActive);
    EXPECT_EQ(p.viewer.state(), kStateActive);
    EXPECT_EQ(p.host.input(), kInputNone);
    EXPECT_EQ(p.viewer.policy().viewer_may_request_input, 1u);
    EXPECT_EQ(p.viewer.policy().input_request_id, 0u);
}

TEST(SessionCore, InputControlRequestGrantEventsTextAndRevoke) {
    Pair p;
    p.approve_path();

    const Out request = p.viewer.request();
    ASSERT_EQ(request.result, kRcOk);
    EXPECT_EQ(header(request.message).value, 1u);
    EXPECT_EQ(p.viewer.input(), kInputRequested);
    EXPECT_EQ(p.viewer.request().message.size(), 0u);  // a second request while one is pending
    p.pump(p.host, request.message);
    EXPECT_EQ(p.host.policy().host_has_input_request, 1u);
    EXPECT_EQ(p.host.policy().input_request_id, 1u);

    EXPECT_EQ(p.host.grant(2).message.size(), 0u);  // not the pending id
    const Out grant = p.host.grant(1);
    ASSERT_EQ(grant.result, kRcOk);
    EXPECT_EQ(p.host.input(), kInputGranted);
    const Received at_viewer = p.viewer.receive(grant.message);
    EXPECT_EQ(header(at_viewer.reply).type, kMsgInputGrantAcknowledged);
    EXPECT_EQ(header(at_viewer.reply).value, 1u);
    EXPECT_EQ(p.viewer.policy().viewer_input_active, 1u);
    EXPECT_EQ(p.viewer.send_input(1, {remote::kInputHeartbeat, 0, 0, 0, 0}).message.size(), kMsg);  // no reply yet
    p.pump(p.host, at_viewer.reply);
    EXPECT_EQ(p.host.policy().host_input_active, 1u);

    // Events of every kind and text reach the host unchanged. (The heartbeat
    // above went unsent, so the sequences must skip it: forge from here on.)
    Pair q;
    q.input_path();
    const RcInputEvent events[] = {
        {1, 65535, 0, 0, 0}, {2, 10, 20, 3, 1}, {3, 0, 0, -1200, 1}, {4, 30, 1, 1, 2},
        {4, 127, 0, 0, 0},   {5, 0, 0, 0, 0},   {6, 0, 0, 0, 0},     {7, 3, 0, 0, 0},
    };
    for (const RcInputEvent& e : events) {
        const Out sent = q.viewer.send_input(1, e);
        ASSERT_EQ(sent.message.size(), kMsg) << e.type;
        const Received got = q.pump(q.host, sent.message);
        EXPECT_EQ(std::memcmp(&got.event, &e, sizeof e), 0) << e.type;
        EXPECT_TRUE(got.text.empty());
    }
    const std::string text(256, 'x');
    const Out sent_text = q.viewer.send_text(1, text);
    EXPECT_EQ(sent_text.message.size(), kMsg + 256);
    EXPECT_EQ(q.pump(q.host, sent_text.message).text, text);

    // The host revokes; the viewer's later sends are quiet no-ops.
    const Out revoke = q.host.revoke();
    EXPECT_EQ(header(revoke.message).type, kMsgInputRevoke);
    EXPECT_EQ(header(revoke.message).value, 1u);
    q.pump(q.viewer, revoke.message);
    EXPECT_EQ(q.viewer.input(), kInputNone);
    EXPECT_EQ(q.viewer.policy().viewer_may_request_input, 1u);
    const Out after = q.viewer.send_input(1, {6, 0, 0, 0, 0});
    EXPECT_EQ(after.result, kRcOk);
    EXPECT_TRUE(after.message.empty());

    // A second request uses id 2; the host denies it.
    const Out second = q.viewer.request();
    EXPECT_EQ(header(second.message).value, 2u);
    q.pump(q.host, second.message);
    const Out deny = q.host.deny(2);
    EXPECT_EQ(header(deny.message).type, kMsgInputDeny);
    EXPECT_EQ(q.host.input(), kInputNone);
    q.pump(q.viewer, deny.message);
    EXPECT_EQ(q.viewer.input(), kInputNone);

    // A third, granted, then revoked by the viewer itself.
    q.pump(q.host, q.viewer.request().message);
    q.pump(q.viewer, q.host.grant(3).message);
    EXPECT_EQ(q.host.policy().host_input_active, 1u);
    q.pump(q.host, q.viewer.revoke().message);
    EXPECT_EQ(q.host.input(), kInputNone);
    EXPECT_EQ(q.host.state(), kStateActive);
    EXPECT_EQ(q.viewer.state(), kStateActive);
}

TEST(SessionCore, RevokeBeforePermissionsAcknowledgedMakesHostRevokeAgain) {
    Pair p;
    p.confirm();
    const Out accept = p.host.accept(1);
    const Out revoke = p.host.revoke();
    EXPECT_EQ(revoke.result, kRcOk);
    EXPECT_TRUE(revoke.message.empty());  // state 4: nothing to send
    EXPECT_EQ(p.host.input(), kInputNone);

    const Received at_viewer = p.viewer.receive(accept.message);
    EXPECT_EQ(p.viewer.input(), kInputActive);
    const Received at_host = p.host.receive(at_viewer.reply);
    ASSERT_EQ(at_host.result, kRcOk);
    ASSERT_EQ(at_host.reply.size(), kMsg);
    EXPECT_EQ(header(at_host.reply).type, kMsgInputRevoke);
    EXPECT_EQ(header(at_host.reply).value, 1u);
    EXPECT_EQ(p.host.state(), kStateActive);
    EXPECT_EQ(p.host.input(), kInputNone);
    EXPECT_EQ(p.viewer.receive(at_host.reply).result, kRcOk);
    EXPECT_EQ(p.viewer.input(), kInputNone);
}

TEST(SessionCore, StopAndRejectCloseBothSidesWithTheirOwnReasons) {
    struct Row {
        const char* name;
        bool viewer_stops;
        bool reject;
        std::uint32_t local_reason;
        std::uint32_t peer_reason;
    };
    const Row rows[] = {
        {"viewer stops", true, false, kRcStoppedLocally, kRcPeerStopped},
        {"host stops", false, false, kRcStoppedLocally, kRcPeerStopped},
        {"viewer rejects", true, true, kRcRejectedLocally, kRcPeerRejected},
        {"host rejects", false, true, kRcRejectedLocally, kRcPeerRejected},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        p.input_path();
        Core& local = row.viewer_stops ? p.viewer : p.host;
        Core& remote = p.peer_of(local);
        const Out out = row.reject ? local.reject() : local.stop();
        ASSERT_EQ(out.result, kRcOk);
        const RcControlMessage m = header(out.message);
        EXPECT_EQ(m.type, row.reject ? kMsgRejectViewing : kMsgStop);
        EXPECT_EQ(m.reason, row.local_reason);
        EXPECT_EQ(local.reason(), row.local_reason);
        EXPECT_EQ(local.input(), kInputNone);
        const Received r = remote.receive(out.message);
        EXPECT_EQ(r.result, kRcOk);
        EXPECT_TRUE(r.reply.empty());
        const RcSessionPolicy after = remote.policy();
        EXPECT_EQ(after.state, kStateClosed);
        EXPECT_EQ(after.close_reason, row.peer_reason);
        EXPECT_EQ(after.input_control_state, kInputNone);
        EXPECT_EQ(after.viewer_active + after.host_active, 0u);
        EXPECT_EQ(after.verified, 1u);  // survives closing
        EXPECT_EQ(remote.transcript(), local.transcript());
    }
}

TEST(SessionCore, SequenceNumbersCountEveryEmittedMessageIncludingReplies) {
    Pair p;
    p.verify();
    const Out hc = p.host.confirm();
    const Out vc = p.viewer.confirm();
    EXPECT_EQ(header(hc.message).sequence, 1u);
    EXPECT_EQ(header(vc.message).sequence, 1u);
    p.pump(p.viewer, hc.message);
    p.pump(p.host, vc.message);
    const Out approve = p.host.approve();
    EXPECT_EQ(header(approve.message).sequence, 2u);
    const Received r = p.viewer.receive(approve.message);
    EXPECT_EQ(header(r.reply).sequence, 2u);  // the automatic reply is the viewer's second
    p.host.receive(r.reply);
    EXPECT_EQ(header(p.viewer.request().message).sequence, 3u);
}

TEST(SessionCore, EmittedMessageLayout) {
    Pair p;
    p.verify();
    const Out out = p.host.confirm();
    ASSERT_EQ(out.message.size(), kMsg);
    const Bytes& w = out.message;
    EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RCS4");
    EXPECT_EQ(w[4], 4);
    EXPECT_EQ(w[5], 0);
    EXPECT_EQ(w[6], kMsgConfirm);
    EXPECT_EQ(w[7], kRoleHost);
    EXPECT_TRUE(std::equal(p.session_id.begin(), p.session_id.end(), w.begin() + 8));
    EXPECT_EQ(w[40], 1);
    const Bytes32 t = p.host.transcript();
    EXPECT_TRUE(std::equal(t.begin(), t.end(), w.begin() + 48));
    EXPECT_TRUE(std::all_of(w.begin() + 80, w.end(), [](std::uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------------------
// Creation, binding and transport authentication

TEST(SessionCore, CreateChecksItsArguments) {
    const Bytes32 id = filled(1);
    EXPECT_EQ(rc_session_create(kRoleHost, id.data(), nullptr), kRcInvalidArgument);
    RcSession* out = reinterpret_cast<RcSession*>(&out);  // must be cleared
    EXPECT_EQ(rc_session_create(0, id.data(), &out), kRcInvalidArgument);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(rc_session_create(3, id.data(), &out), kRcInvalidArgument);
    EXPECT_EQ(rc_session_create(kRoleViewer, nullptr, &out), kRcInvalidArgument);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(rc_session_create(kRoleViewer, id.data(), &out), kRcOk);
    RcSessionHandle owned(out);
    RcSessionPolicy p{};
    ASSERT_EQ(rc_session_policy(owned.get(), &p), kRcOk);
    EXPECT_EQ(p.role, kRoleViewer);
    EXPECT_EQ(p.state, kStateCreated);
    EXPECT_EQ(rc_session_policy(owned.get(), nullptr), kRcInvalidArgument);
    EXPECT_EQ(rc_session_policy(nullptr, &p), kRcInvalidArgument);
    Bytes32 t{};
    EXPECT_EQ(rc_session_read_transcript(owned.get(), t.data()), kRcNotAllowed);
    rc_session_free(nullptr);  // ignored
}

TEST(SessionCore, BindChecksInOrder) {
    Pair p;
    const Bytes32 n = filled(7);
    const std::string sdp = "v=0";
    auto bind = [&](RcSession* s, const std::uint8_t* a, std::uint32_t w, std::uint32_t fps, std::uint32_t plid,
                    const std::uint8_t* offer, std::uint64_t offer_length, std::uint64_t answer_length) {
        return rc_session_bind(s, a, n.data(), n.data(), n.data(), w, 720, fps, plid, offer, offer_length,
                               bytes_of(sdp), answer_length);
    };
    const std::uint8_t* o = bytes_of(sdp);
    EXPECT_EQ(bind(nullptr, n.data(), 1280, 30, 0x42C01F, o, 3, 3), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), nullptr, 1280, 30, 0x42C01F, o, 3, 3), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 30, 0x42C01F, o, 131073, 3), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 30, 0x42C01F, nullptr, 3, 3), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 30, 0x42C01F, nullptr, 0, 3), kRcInvalidArgument);  // empty
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 30, 0x42C01F, o, 3, 0), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1281, 30, 0x42C01F, o, 3, 3), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 60, 0x42C01F, o, 3, 3), kRcInvalidArgument);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 30, 0x4D401F, o, 3, 3), kRcInvalidArgument);
    EXPECT_EQ(p.host.state(), kStateCreated);  // refusals leave it unbound
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 60, 0x42C033, o, 3, 3), kRcOk);
    EXPECT_EQ(p.host.state(), kStateBound);
    // A second bind is a state fault, but argument faults still come first.
    EXPECT_EQ(bind(p.host.s(), n.data(), 1281, 30, 0x42C01F, o, 3, 3), kRcNotAllowed);
    EXPECT_EQ(bind(p.host.s(), n.data(), 1280, 30, 0x42C01F, o, 131073, 3), kRcInvalidArgument);
}

TEST(SessionCore, TranscriptMatchesTheTranscriptFunctionAndDiffersOnAnyInput) {
    Pair p;
    p.bind();
    TranscriptInputs in;
    in.session_id = p.session_id;
    in.host_nonce = p.host_nonce;
    in.viewer_nonce = p.viewer_nonce;
    in.host_fingerprint = p.host_fingerprint;
    in.viewer_fingerprint = p.viewer_fingerprint;
    in.width = 1920;
    in.height = 1080;
    in.frame_rate = 30;
    in.profile_level_id = 0x42C028;
    in.offer = std::span(bytes_of(p.offer), p.offer.size());
    in.answer = std::span(bytes_of(p.answer), p.answer.size());
    EXPECT_EQ(p.host.transcript(), compute_transcript(in));

    // A viewer that saw one byte of the answer differently can't talk to the host.
    Pair q;
    std::string other = q.answer;
    other.back() = 'X';
    ASSERT_EQ(q.bind(q.host, q.offer, q.answer), kRcOk);
    ASSERT_EQ(q.bind(q.viewer, q.offer, other), kRcOk);
    EXPECT_NE(q.host.transcript(), q.viewer.transcript());
    ASSERT_EQ(rc_session_authenticate_transport(q.host.s(), q.viewer_fingerprint.data()), kRcOk);
    ASSERT_EQ(rc_session_authenticate_transport(q.viewer.s(), q.host_fingerprint.data()), kRcOk);
    EXPECT_EQ(q.host.receive(q.viewer.confirm().message).result, kRcTranscriptMismatch);
    EXPECT_EQ(q.host.reason(), kRcTranscriptMismatch);
}

TEST(SessionCore, TransportAuthentication) {
    {
        Pair p;  // each side expects the other side's fingerprint
        p.bind();
        EXPECT_EQ(rc_session_authenticate_transport(p.host.s(), nullptr), kRcInvalidArgument);
        EXPECT_EQ(rc_session_authenticate_transport(p.host.s(), p.viewer_fingerprint.data()), kRcOk);
        EXPECT_EQ(rc_session_authenticate_transport(p.host.s(), p.viewer_fingerprint.data()), kRcNotAllowed);
        EXPECT_EQ(rc_session_authenticate_transport(p.viewer.s(), p.viewer_fingerprint.data()), kRcFingerprintMismatch);
        EXPECT_EQ(p.viewer.state(), kStateClosed);
        EXPECT_EQ(p.viewer.reason(), kRcFingerprintMismatch);
        EXPECT_EQ(p.viewer.policy().verified, 0u);
        EXPECT_EQ(rc_session_authenticate_transport(p.viewer.s(), p.host_fingerprint.data()), kRcNotAllowed);
    }
    {
        Pair p;  // before binding there is nothing to compare with
        EXPECT_EQ(rc_session_authenticate_transport(p.host.s(), p.viewer_fingerprint.data()), kRcNotAllowed);
    }
}

// ---------------------------------------------------------------------------
// The order of the receive checks, and the first close reason stays

TEST(SessionCore, ReceiveChecksInOrderAndKeepTheFirstReason) {
    struct Row {
        const char* name;
        bool host_verified;
        std::function<void(Bytes&)> mutate;
        RcResult expected;
    };
    auto set_u64 = [](Bytes& m, std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) m[at + i] = std::uint8_t(v >> (8 * i));
    };
    auto magic = [](const char* four) { return [four](Bytes& m) { std::memcpy(m.data(), four, 4); }; };
    auto none = [](Bytes&) {};
    const Row rows[] = {
        {"well-formed before verification", false, none, kRcUnexpectedMessage},
        {"malformed before verification", false, [](Bytes& m) { m.resize(111); }, kRcMalformed},
        {"foreign digest before verification", false, [](Bytes& m) { m[48] ^= 1; }, kRcUnexpectedMessage},
        {"host's role before verification", false, [](Bytes& m) { m[7] = kRoleHost; }, kRcUnexpectedMessage},
        {"empty", true, [](Bytes& m) { m.clear(); }, kRcMalformed},
        {"111 bytes", true, [](Bytes& m) { m.resize(111); }, kRcMalformed},
        {"RCS3 in 111 bytes", true, [](Bytes& m) { std::memcpy(m.data(), "RCS3", 4), m.resize(111); }, kRcMalformed},
        {"RCS2", true, magic("RCS2"), kRcOldVersion},
        {"RCS3", true, magic("RCS3"), kRcOldVersion},
        {"RCS4 version 3", true, [](Bytes& m) { m[4] = 3; }, kRcOldVersion},
        {"RCS4 version 0x104", true, [](Bytes& m) { m[5] = 1; }, kRcOldVersion},
        {"other magic", true, magic("rcs4"), kRcMalformed},
        {"RCS3 with bad type", true, [&](Bytes& m) { magic("RCS3")(m), m[6] = 0; }, kRcOldVersion},
        {"type 1 with 113 bytes", true, [](Bytes& m) { m.push_back('a'); }, kRcMalformed},
        {"type 12 without text", true, [](Bytes& m) { m[6] = kMsgText; }, kRcInvalidInput},
        {"type 0", true, [](Bytes& m) { m[6] = 0; }, kRcMalformed},
        {"type 15", true, [](Bytes& m) { m[6] = 15; }, kRcMalformed},
        {"type 15 with bad sender", true, [](Bytes& m) { m[6] = 15, m[7] = 9; }, kRcMalformed},
        {"sender role 0", true, [](Bytes& m) { m[7] = 0; }, kRcWrongSender},
        {"sender role 3 and reason 14", true, [](Bytes& m) { m[7] = 3, m[80] = 14; }, kRcWrongSender},
        {"reason 14 on confirm", true, [](Bytes& m) { m[80] = 14; }, kRcMalformed},
        {"reason and event", true, [](Bytes& m) { m[80] = 13, m[92] = 1; }, kRcMalformed},
        {"event area not zero", true, [](Bytes& m) { m[111] = 1; }, kRcInvalidInput},
        {"event and value", true, [&](Bytes& m) { m[92] = 1, set_u64(m, 84, 5); }, kRcInvalidInput},
        {"value on confirm", true, [&](Bytes& m) { set_u64(m, 84, 1); }, kRcOutOfOrder},
        {"value before verification", false, [&](Bytes& m) { set_u64(m, 84, 1); }, kRcOutOfOrder},
        {"host's role to a host", true, [](Bytes& m) { m[7] = kRoleHost; }, kRcWrongSender},
        {"host's role and foreign id", true, [](Bytes& m) { m[7] = kRoleHost, m[8] ^= 1; }, kRcWrongSender},
        {"foreign session id", true, [](Bytes& m) { m[39] ^= 0x80; }, kRcSessionIdMismatch},
        {"foreign id and digest", true, [](Bytes& m) { m[8] ^= 1, m[48] ^= 1; }, kRcSessionIdMismatch},
        {"foreign digest", true, [](Bytes& m) { m[79] ^= 1; }, kRcTranscriptMismatch},
        {"foreign digest and sequence", true, [&](Bytes& m) { m[48] ^= 1, set_u64(m, 40, 7); }, kRcTranscriptMismatch},
        {"sequence 0", true, [&](Bytes& m) { set_u64(m, 40, 0); }, kRcSequenceFault},
        {"sequence skips one", true, [&](Bytes& m) { set_u64(m, 40, 2); }, kRcSequenceFault},
        {"sequence maximum", true, [&](Bytes& m) { set_u64(m, 40, ~0ULL); }, kRcSequenceFault},
        {"oversized", true, [](Bytes& m) { m.resize(65537); }, kRcMessageTooLong},
        {"oversized text message", false, [](Bytes& m) { m[6] = kMsgText, m.resize(65537, 'a'); }, kRcMessageTooLong},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        p.bind();
        ASSERT_EQ(rc_session_authenticate_transport(p.viewer.s(), p.host_fingerprint.data()), kRcOk);
        if (row.host_verified) {
            ASSERT_EQ(rc_session_authenticate_transport(p.host.s(), p.viewer_fingerprint.data()), kRcOk);
        }
        Bytes message = p.viewer.confirm().message;
        row.mutate(message);
        const Received r = p.host.receive(message);
        EXPECT_EQ(r.result, row.expected);
        EXPECT_TRUE(r.reply.empty());
        EXPECT_EQ(p.host.state(), kStateClosed);
        EXPECT_EQ(p.host.reason(), row.expected);

        // Once closed: further messages give 2, oversize still gives 5, the reason stays.
        EXPECT_EQ(p.host.receive(p.viewer.stop().message).result, kRcNotAllowed);
        EXPECT_EQ(p.host.receive(Bytes(70000)).result, kRcMessageTooLong);
        EXPECT_EQ(p.host.reason(), row.expected);
        EXPECT_EQ(rc_session_close(p.host.s()), kRcOk);
        EXPECT_EQ(p.host.reason(), row.expected);
    }
}

TEST(SessionCore, ReplayedMessageIsASequenceFaultBeforeItsStateFault) {
    Pair p;
    p.verify();
    const Bytes confirm = p.viewer.confirm().message;
    EXPECT_EQ(p.host.receive(confirm).result, kRcOk);
    EXPECT_EQ(p.host.receive(confirm).result, kRcSequenceFault);  // a second confirm alone would be 11
    EXPECT_EQ(p.host.reason(), kRcSequenceFault);
}

TEST(SessionCore, ReceiveArgumentChecks) {
    Pair p;
    p.verify();
    const Bytes m = p.viewer.confirm().message;
    std::array<std::uint8_t, kMsg> reply{};
    std::array<std::uint8_t, 16> text{};
    RcInputEvent ev{1, 1, 1, 1, 1};
    std::uint64_t rl = 5;
    std::uint64_t tl = 5;
    RcSession* h = p.host.s();
    auto recv = [&](RcSession* s, const std::uint8_t* msg, std::uint64_t len, std::uint8_t* r, std::uint64_t rc,
                    std::uint64_t* rlp, RcInputEvent* e, std::uint8_t* t, std::uint64_t tc, std::uint64_t* tlp) {
        rl = 5, tl = 5, ev = {1, 1, 1, 1, 1};
        return rc_session_receive(s, msg, len, r, rc, rlp, e, t, tc, tlp);
    };
    EXPECT_EQ(recv(h, m.data(), kMsg, reply.data(), kMsg, &rl, &ev, text.data(), 16, nullptr), kRcInvalidArgument);
    EXPECT_EQ(rl, 0u);
    EXPECT_EQ(ev.type, 0u);
    EXPECT_EQ(recv(h, m.data(), kMsg, reply.data(), kMsg, &rl, nullptr, text.data(), 16, &tl), kRcInvalidArgument);
    EXPECT_EQ(tl, 0u);
    EXPECT_EQ(recv(h, m.data(), kMsg, reply.data(), kMsg, &rl, &ev, nullptr, 16, &tl), kRcInvalidArgument);
    EXPECT_EQ(recv(h, m.data(), kMsg, reply.data(), kMsg, nullptr, &ev, text.data(), 16, &tl), kRcInvalidArgument);
    EXPECT_EQ(recv(nullptr, m.data(), kMsg, reply.data(), kMsg, &rl, &ev, text.data(), 16, &tl), kRcInvalidArgument);
    EXPECT_EQ(recv(h, m.data(), kMsg, reply.data(), 111, &rl, &ev, text.data(), 16, &tl), kRcBufferTooSmall);
    EXPECT_EQ(recv(h, m.data(), kMsg, nullptr, 111, &rl, &ev, text.data(), 16, &tl), kRcBufferTooSmall);
    EXPECT_EQ(recv(h, m.data(), kMsg, nullptr, kMsg, &rl, &ev, text.data(), 16, &tl), kRcInvalidArgument);
    EXPECT_EQ(recv(h, nullptr, kMsg, reply.data(), kMsg, &rl, &ev, text.data(), 16, &tl), kRcInvalidArgument);
    EXPECT_EQ(p.host.state(), kStateVerified);  // none of these touched the session
    // A missing text buffer is fine with capacity 0; the confirm is accepted.
    EXPECT_EQ(recv(h, m.data(), kMsg, reply.data(), kMsg, &rl, &ev, nullptr, 0, &tl), kRcOk);
    EXPECT_EQ(p.host.policy().peer_confirmed, 1u);
}

// ---------------------------------------------------------------------------
// Dispatch by type and the input-control sub-protocol

enum class Stage {
    Verified,
    Confirmed,
    Approved,
    Accepted,
    Active,
    Requested,
    Granted,
    InputActive,
    Denied,
    SecondPending,
};

void prepare(Pair& p, Stage setup) {
    switch (setup) {
    case Stage::Verified: p.verify(); break;
    case Stage::Confirmed: p.confirm(); break;
    case Stage::Approved:  // host sent approve viewing, viewer hasn't seen it
        p.confirm();
        ASSERT_EQ(p.host.approve().result, kRcOk);
        break;
    case Stage::Accepted:  // host sent accept permissions without input
        p.confirm();
        ASSERT_EQ(p.host.accept(0).result, kRcOk);
        break;
    case Stage::Active: p.approve_path(); break;
    case Stage::Requested:  // request 1 pending at the host
        p.approve_path();
        p.pump(p.host, p.viewer.request().message);
        break;
    case Stage::Granted:  // host granted 1, viewer hasn't acknowledged
        p.approve_path();
        p.pump(p.host, p.viewer.request().message);
        ASSERT_EQ(p.host.grant(1).result, kRcOk);
        break;
    case Stage::InputActive: p.input_path(); break;
    case Stage::Denied:  // request 1 denied, none pending
        p.approve_path();
        p.pump(p.host, p.viewer.request().message);
        p.pump(p.viewer, p.host.deny(1).message);
        break;
    case Stage::SecondPending:  // request 1 denied, request 2 pending
        p.approve_path();
        p.pump(p.host, p.viewer.request().message);
        p.pump(p.viewer, p.host.deny(1).message);
        p.pump(p.host, p.viewer.request().message);
        break;
    }
}

TEST(SessionCore, DispatchTable) {
    struct Row {
        const char* name;
        Stage setup;
        bool to_host;
        std::uint8_t type;
        std::uint64_t value;
        RcResult expected;
        std::uint32_t state_after;  // of the receiving core
        std::uint32_t input_after;
        bool reply;
    };
    constexpr bool H = true;
    constexpr bool V = false;
    const Row rows[] = {
        {"confirm twice", Stage::Confirmed, H, kMsgConfirm, 0, kRcUnexpectedMessage, kStateClosed, 0, false},
        {"approve to a host", Stage::Confirmed, H, kMsgApproveViewing, 0, kRcWrongSender, kStateClosed, 0, false},
        {"approve before confirmed", Stage::Verified, V, kMsgApproveViewing, 0, kRcUnexpectedMessage, kStateClosed, 0,
         false},
        {"ack to a viewer", Stage::Confirmed, V, kMsgViewingAcknowledged, 0, kRcWrongSender, kStateClosed, 0, false},
        {"ack before approval", Stage::Confirmed, H, kMsgViewingAcknowledged, 0, kRcUnexpectedMessage, kStateClosed, 0,
         false},
        {"ack after accept permissions", Stage::Accepted, H, kMsgViewingAcknowledged, 0, kRcUnexpectedMessage,
         kStateClosed, 0, false},
        {"permissions ack after approve", Stage::Approved, H, kMsgPermissionsAcknowledged, 0, kRcUnexpectedMessage,
         kStateClosed, 0, false},
        {"permissions ack with other value", Stage::Accepted, H, kMsgPermissionsAcknowledged, 1, kRcOutOfOrder,
         kStateClosed, 0, false},
        {"permissions ack", Stage::Accepted, H, kMsgPermissionsAcknowledged, 0, kRcOk, kStateActive, 0, false},
        {"accept permissions to a host", Stage::Confirmed, H, kMsgAcceptPermissions, 0, kRcWrongSender, kStateClosed, 0,
         false},
        {"accept permissions when active", Stage::Active, V, kMsgAcceptPermissions, 0, kRcUnexpectedMessage,
         kStateClosed, 0, false},
        {"reject while verified", Stage::Verified, V, kMsgRejectViewing, 0, kRcOk, kStateClosed, 0, false},
        {"stop while input active", Stage::InputActive, H, kMsgStop, 0, kRcOk, kStateClosed, 0, false},
        {"input request in state 3", Stage::Confirmed, H, kMsgInputRequest, 1, kRcUnexpectedMessage, kStateClosed, 0,
         false},
        {"input request", Stage::Active, H, kMsgInputRequest, 1, kRcOk, kStateActive, 1, false},
        {"input request skipping an id", Stage::Active, H, kMsgInputRequest, 2, kRcOutOfOrder, kStateClosed, 0, false},
        {"input request while one is pending", Stage::Requested, H, kMsgInputRequest, 2, kRcUnexpectedMessage,
         kStateClosed, 0, false},
        {"input request repeating the pending id", Stage::Requested, H, kMsgInputRequest, 1, kRcOutOfOrder,
         kStateClosed, 0, false},
        {"input request with an older id", Stage::SecondPending, H, kMsgInputRequest, 1, kRcOk, kStateActive, 1, false},
        {"input request from the host", Stage::Active, V, kMsgInputRequest, 1, kRcWrongSender, kStateClosed, 0, false},
        {"grant from the viewer", Stage::Requested, H, kMsgInputGrant, 1, kRcWrongSender, kStateClosed, 0, false},
        {"grant not requested", Stage::Active, V, kMsgInputGrant, 1, kRcOutOfOrder, kStateClosed, 0, false},
        {"grant acknowledged twice", Stage::InputActive, H, kMsgInputGrantAcknowledged, 1, kRcUnexpectedMessage,
         kStateClosed, 0, false},
        {"grant acknowledged", Stage::Granted, H, kMsgInputGrantAcknowledged, 1, kRcOk, kStateActive, 3, false},
        {"deny after grant", Stage::InputActive, V, kMsgInputDeny, 1, kRcUnexpectedMessage, kStateClosed, 0, false},
        {"revoke of an older request", Stage::SecondPending, H, kMsgInputRevoke, 1, kRcOk, kStateActive, 1, false},
        {"revoke of a newer request", Stage::InputActive, H, kMsgInputRevoke, 2, kRcOutOfOrder, kStateClosed, 0, false},
        {"revoke of the current request", Stage::InputActive, V, kMsgInputRevoke, 1, kRcOk, kStateActive, 0, false},
        {"revoke when none", Stage::Active, H, kMsgInputRevoke, 0, kRcOutOfOrder, kStateClosed, 0, false},
        {"event before grant acknowledged", Stage::Granted, H, kMsgInputEvent, 1, kRcUnexpectedMessage, kStateClosed, 0,
         false},
        {"input request repeating a denied id", Stage::Denied, H, kMsgInputRequest, 1, kRcOk, kStateActive, 0, false},
        {"event of a denied request", Stage::Denied, H, kMsgInputEvent, 1, kRcOk, kStateActive, 0, false},
        {"grant of a denied request", Stage::Denied, V, kMsgInputGrant, 1, kRcOk, kStateActive, 0, false},
        {"next input request after a denial", Stage::Denied, H, kMsgInputRequest, 2, kRcOk, kStateActive, 1, false},
        {"event of an older request", Stage::SecondPending, H, kMsgInputEvent, 1, kRcOk, kStateActive, 1, false},
        {"event to the viewer", Stage::InputActive, V, kMsgInputEvent, 1, kRcWrongSender, kStateClosed, 0, false},
        {"text of a newer request", Stage::InputActive, H, kMsgText, 2, kRcOutOfOrder, kStateClosed, 0, false},
        {"confirm when active", Stage::Active, H, kMsgConfirm, 0, kRcUnexpectedMessage, kStateClosed, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        prepare(p, row.setup);
        Core& to = row.to_host ? p.host : p.viewer;
        const RcInputEvent event = row.type == kMsgInputEvent ? RcInputEvent{6, 0, 0, 0, 0} : RcInputEvent{};
        const std::string text = row.type == kMsgText ? "t" : "";
        const Received r = to.receive(p.forge(to, row.type, row.value, event, text));
        EXPECT_EQ(r.result, row.expected);
        EXPECT_EQ(to.state(), row.state_after);
        EXPECT_EQ(to.input(), row.input_after);
        EXPECT_EQ(!r.reply.empty(), row.reply);
        if (row.expected != kRcOk) {
            EXPECT_EQ(to.reason(), row.expected);
        } else {
            EXPECT_EQ(r.event.type, 0u);  // ignored events are not handed out
            EXPECT_TRUE(r.text.empty());
        }
    }
}

TEST(SessionCore, TextLargerThanTheCallersBufferLeavesTheSessionOpen) {
    Pair p;
    p.input_path();
    const Out sent = p.viewer.send_text(1, "twelve bytes");
    ASSERT_EQ(sent.message.size(), kMsg + 12);
    const Received small = p.host.receive(sent.message, 11);
    EXPECT_EQ(small.result, kRcBufferTooSmall);
    EXPECT_TRUE(small.text.empty());
    EXPECT_EQ(p.host.state(), kStateActive);
    EXPECT_EQ(p.host.reason(), 0u);
    // The same message fits a larger buffer: its sequence was not used up.
    EXPECT_EQ(p.host.receive(sent.message, 12).text, "twelve bytes");

    // The buffer check comes before the verification check.
    Pair q;
    q.bind();
    EXPECT_EQ(q.host.receive(q.forge(q.host, kMsgText, 1, {}, "abc"), 2).result, kRcBufferTooSmall);
    EXPECT_EQ(q.host.state(), kStateBound);
    EXPECT_EQ(q.host.receive(q.forge(q.host, kMsgText, 1, {}, "abc"), 3).result, kRcUnexpectedMessage);
}

TEST(SessionCore, ReceivedTextRules) {
    struct Row {
        const char* name;
        std::string text;
        RcResult expected;
    };
    std::string four_byte_256;
    for (int i = 0; i < 256; ++i) four_byte_256 += "\xF0\x9F\x98\x80";
    const Row rows[] = {
        {"1024 bytes of 4-byte characters", four_byte_256, kRcOk},
        {"1025 bytes", std::string(1025, 'a'), kRcInvalidInput},
        {"257 characters", std::string(257, 'a'), kRcInvalidInput},
        {"tab", "a\tb", kRcInvalidInput},
        {"line feed", "a\nb", kRcInvalidInput},
        {"DEL", "a\x7f", kRcInvalidInput},
        {"U+0085", "a\xC2\x85", kRcInvalidInput},
        {"U+00A0", "a\xC2\xA0", kRcOk},
        {"broken UTF-8", "a\xC3", kRcInvalidInput},
        {"surrogate", "\xED\xA0\x80", kRcInvalidInput},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        p.input_path();
        const Received r = p.host.receive(p.forge(p.host, kMsgText, 1, {}, row.text));
        EXPECT_EQ(r.result, row.expected);
        if (row.expected == kRcOk) {
            EXPECT_EQ(r.text, row.text);
        }
        EXPECT_EQ(p.host.reason(), row.expected);
    }
}

TEST(SessionCore, ReceivedEventRules) {
    struct Row {
        RcInputEvent event;
        bool valid;
    };
    const Row rows[] = {
        {{4, 30, 0, 1, 1}, false}, {{4, 30, 0, 1, 0}, true},    {{4, 30, 0, 1, 2}, true},     {{4, 30, 0, 0, 5}, false},
        {{3, 0, 0, 0, 0}, false},  {{3, 0, 0, -1200, 0}, true}, {{1, 65536, 0, 0, 0}, false}, {{7, 4, 0, 0, 0}, false},
        {{0, 0, 0, 0, 0}, false},  {{8, 0, 0, 0, 0}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event.type);
        Pair p;
        p.input_path();
        const Received r = p.host.receive(p.forge(p.host, kMsgInputEvent, 1, row.event));
        EXPECT_EQ(r.result, row.valid ? kRcOk : kRcInvalidInput);
        EXPECT_EQ(r.event.type, row.valid ? row.event.type : 0u);
        // The sending side applies the same rule before it emits.
        Pair q;
        q.input_path();
        EXPECT_EQ(q.viewer.send_input(1, row.event).result, row.valid ? kRcOk : kRcInvalidInput);
    }
}

// A run of the viewer's input whose earlier messages the host dropped on
// arrival: the newest stands for them, and their sequence numbers are used up.
TEST(SessionCore, AReceivedRunCountsTheSequencesOfTheMessagesItStandsFor) {
    const RcInputEvent move{remote::kInputPointerMove, 100, 200, 0, 0};
    const RcInputEvent key{remote::kInputKey, 30, 0, 1, 0};
    struct Row {
        const char* name;
        std::vector<std::string> sent;  // "m" a move, "k" a key, "t" a text, in the viewer's order
        std::uint64_t skipped;          // the host receives the last one standing for this many before it
        bool on_viewer;                 // the run goes to the viewer instead
        RcResult expected;
        bool closed;
    } rows[] = {
        {"moves", {"m", "m", "m"}, 2, false, kRcOk, false},
        {"keys and text given up", {"k", "t", "k"}, 2, false, kRcOk, false},
        {"ending in a text", {"m", "t"}, 1, false, kRcOk, false},
        {"one more than were sent", {"m", "m"}, 2, false, kRcSequenceFault, true},
        {"one fewer than were sent", {"m", "m", "m"}, 1, false, kRcSequenceFault, true},
        {"more than the sequence", {"m"}, 5, false, kRcSequenceFault, true},
        {"on the viewer", {"m"}, 1, true, kRcInvalidArgument, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        p.input_path();
        Bytes last;
        if (row.on_viewer) {
            // An input event as the host would send it next.
            last = p.forge(p.viewer, kMsgInputEvent, 1, move);
        } else {
            for (const std::string& kind : row.sent) {
                const Out sent =
                    kind == "t" ? p.viewer.send_text(1, "abc") : p.viewer.send_input(1, kind == "m" ? move : key);
                ASSERT_EQ(sent.result, kRcOk);
                last = sent.message;
            }
        }
        Core& to = row.on_viewer ? p.viewer : p.host;
        const Received r = to.receive(last, kMaxControlText, row.skipped);
        EXPECT_EQ(r.result, row.expected);
        EXPECT_EQ(to.state(), row.closed ? kStateClosed : kStateActive);
        if (row.expected != kRcOk) continue;
        if (row.sent.back() == "t") {
            EXPECT_EQ(r.text, "abc");
        } else {
            EXPECT_EQ(r.event.type, row.sent.back() == "m" ? move.type : key.type);
        }
        // The viewer's next message follows on.
        p.pump(p.host, p.viewer.send_input(1, move).message);
    }
    // A message other than the viewer's input stands for nothing and closes nothing.
    Pair p;
    p.input_path();
    const Received revoke = p.host.receive(p.viewer.revoke().message, kMaxControlText, 1);
    EXPECT_EQ(revoke.result, kRcInvalidArgument);
    EXPECT_EQ(p.host.state(), kStateActive);
    EXPECT_EQ(p.host.input(), kInputActive);
}

// ---------------------------------------------------------------------------
// Emitting rules

TEST(SessionCore, EmittingCallsCheckOutputsAndChangeNothingOnFailure) {
    using Call = std::function<RcResult(RcSession*, std::uint8_t*, std::uint64_t, std::uint64_t*)>;
    struct Row {
        const char* name;
        Stage setup;
        bool host;
        Call call;
        std::uint64_t needed;
    };
    const std::string text = "abc";
    const RcInputEvent move{1, 5, 5, 0, 0};
    const Row rows[] = {
        {"confirm", Stage::Verified, true, rc_session_confirm, kMsg},
        {"approve", Stage::Confirmed, true, rc_session_approve_viewing, kMsg},
        {"accept", Stage::Confirmed, true,
         [](RcSession* s, std::uint8_t* o, std::uint64_t c, std::uint64_t* w) {
             return rc_session_accept_permissions(s, 1, o, c, w);
         },
         kMsg},
        {"request", Stage::Active, false, rc_session_request_input, kMsg},
        {"grant", Stage::Requested, true,
         [](RcSession* s, std::uint8_t* o, std::uint64_t c, std::uint64_t* w) {
             return rc_session_grant_input(s, 1, o, c, w);
         },
         kMsg},
        {"send input", Stage::InputActive, false,
         [&](RcSession* s, std::uint8_t* o, std::uint64_t c, std::uint64_t* w) {
             return rc_session_send_input(s, 1, &move, o, c, w);
         },
         kMsg},
        {"send text", Stage::InputActive, false,
         [&](RcSession* s, std::uint8_t* o, std::uint64_t c, std::uint64_t* w) {
             return rc_session_send_text(s, 1, bytes_of(text), text.size(), o, c, w);
         },
         kMsg + 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        prepare(p, row.setup);
        Core& c = row.host ? p.host : p.viewer;
        const RcSessionPolicy before = c.policy();
        std::array<std::uint8_t, 2048> buffer{};
        std::uint64_t written = 5;
        EXPECT_EQ(row.call(c.s(), buffer.data(), buffer.size(), nullptr), kRcInvalidArgument);
        EXPECT_EQ(row.call(nullptr, buffer.data(), buffer.size(), &written), kRcInvalidArgument);
        EXPECT_EQ(written, 0u);
        written = 5;
        EXPECT_EQ(row.call(c.s(), nullptr, buffer.size(), &written), kRcInvalidArgument);
        EXPECT_EQ(written, 0u);
        written = 5;
        EXPECT_EQ(row.call(c.s(), buffer.data(), row.needed - 1, &written), kRcBufferTooSmall);
        EXPECT_EQ(written, 0u);
        const RcSessionPolicy after = c.policy();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);

        // With exactly the needed capacity the message goes out, numbered 1
        // past whatever the refused attempts would have used.
        std::uint64_t expected_sequence = 0;
        {
            Pair twin;
            prepare(twin, row.setup);
            Core& t = row.host ? twin.host : twin.viewer;
            std::uint64_t n = 0;
            std::array<std::uint8_t, 2048> b{};
            ASSERT_EQ(row.call(t.s(), b.data(), b.size(), &n), kRcOk);
            expected_sequence = header(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n))).sequence;
        }
        ASSERT_EQ(row.call(c.s(), buffer.data(), row.needed, &written), kRcOk);
        EXPECT_EQ(written, row.needed);
        EXPECT_EQ(read_control_message(buffer.data()).sequence, expected_sequence);
    }
}

TEST(SessionCore, AcceptPermissionsChecksCapacityBeforeItsFlag) {
    Pair p;
    p.confirm();
    std::array<std::uint8_t, kMsg> out{};
    std::uint64_t n = 9;
    EXPECT_EQ(rc_session_accept_permissions(p.host.s(), 2, out.data(), 111, &n), kRcBufferTooSmall);
    EXPECT_EQ(rc_session_accept_permissions(p.host.s(), 2, out.data(), kMsg, &n), kRcInvalidArgument);
    EXPECT_EQ(rc_session_accept_permissions(p.host.s(), 0, nullptr, 111, &n), kRcBufferTooSmall);
    EXPECT_EQ(rc_session_accept_permissions(p.viewer.s(), 1, out.data(), kMsg, &n), kRcNotAllowed);
    EXPECT_EQ(p.host.state(), kStateConfirmed);
}

TEST(SessionCore, SendTextChecksInOrder) {
    Pair p;
    p.input_path();
    std::array<std::uint8_t, kMsg + kMaxControlText + 1> out{};
    std::uint64_t n = 0;
    RcSession* v = p.viewer.s();
    const std::string bad = "a\tb";
    const std::string good = "abc";
    EXPECT_EQ(rc_session_send_text(v, 1, nullptr, 0, nullptr, 0, nullptr), kRcInvalidArgument);
    EXPECT_EQ(rc_session_send_text(v, 1, nullptr, 0, nullptr, 0, &n), kRcInvalidInput);
    EXPECT_EQ(rc_session_send_text(v, 1, nullptr, 1025, nullptr, 0, &n), kRcInvalidInput);
    EXPECT_EQ(rc_session_send_text(v, 1, nullptr, 3, out.data(), out.size(), &n), kRcInvalidArgument);
    EXPECT_EQ(rc_session_send_text(v, 1, bytes_of(bad), 3, out.data(), kMsg + 2, &n), kRcBufferTooSmall);
    EXPECT_EQ(rc_session_send_text(v, 1, bytes_of(bad), 3, out.data(), kMsg + 3, &n), kRcInvalidInput);
    EXPECT_EQ(rc_session_send_text(p.host.s(), 1, bytes_of(good), 3, out.data(), kMsg + 3, &n), kRcNotAllowed);
    EXPECT_EQ(rc_session_send_text(v, 2, bytes_of(good), 3, out.data(), kMsg + 3, &n), kRcOk);
    EXPECT_EQ(n, 0u);  // another request id: nothing to send
    EXPECT_EQ(rc_session_send_text(v, 1, bytes_of(good), 3, out.data(), kMsg + 3, &n), kRcOk);
    EXPECT_EQ(n, kMsg + 3);
    EXPECT_EQ(std::string(out.begin() + kMsg, out.begin() + kMsg + 3), good);
}

TEST(SessionCore, SendInputChecksTheEventBeforeTheRole) {
    Pair p;
    p.input_path();
    EXPECT_EQ(p.host.send_input(1, {9, 0, 0, 0, 0}).result, kRcInvalidInput);
    EXPECT_EQ(p.host.send_input(1, {6, 0, 0, 0, 0}).result, kRcNotAllowed);
    std::array<std::uint8_t, kMsg> out{};
    std::uint64_t n = 0;
    EXPECT_EQ(rc_session_send_input(p.viewer.s(), 1, nullptr, out.data(), kMsg, &n), kRcInvalidArgument);
    const Out other_id = p.viewer.send_input(2, {6, 0, 0, 0, 0});
    EXPECT_EQ(other_id.result, kRcOk);
    EXPECT_TRUE(other_id.message.empty());
}

TEST(SessionCore, WithdrawingCallsChangeStateEvenWhenOutputsAreRefused) {
    {
        Pair p;  // stop with no output buffer: closed, nothing emitted
        p.input_path();
        std::uint64_t n = 4;
        EXPECT_EQ(rc_session_stop(p.host.s(), nullptr, kMsg, &n), kRcInvalidArgument);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(p.host.reason(), kRcStoppedLocally);
        EXPECT_EQ(p.host.input(), kInputNone);
        const Out again = p.host.stop();  // already closed: 0, nothing, first reason stays
        EXPECT_EQ(again.result, kRcOk);
        EXPECT_TRUE(again.message.empty());
        EXPECT_EQ(p.host.reject().message.size(), 0u);
        EXPECT_EQ(p.host.reason(), kRcStoppedLocally);
    }
    {
        Pair p;  // reject with a small buffer
        p.confirm();
        std::array<std::uint8_t, kMsg> out{};
        std::uint64_t n = 4;
        EXPECT_EQ(rc_session_reject_viewing(p.host.s(), out.data(), 111, &n), kRcBufferTooSmall);
        EXPECT_EQ(p.host.reason(), kRcRejectedLocally);
    }
    {
        Pair p;  // revoke with a small buffer
        p.input_path();
        std::array<std::uint8_t, kMsg> out{};
        std::uint64_t n = 4;
        EXPECT_EQ(rc_session_revoke_input(p.viewer.s(), out.data(), 111, &n), kRcBufferTooSmall);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(p.viewer.input(), kInputNone);
        EXPECT_EQ(p.viewer.state(), kStateActive);
    }
    {
        Pair p;  // deny without a written-length pointer
        prepare(p, Stage::Requested);
        std::array<std::uint8_t, kMsg> out{};
        EXPECT_EQ(rc_session_deny_input(p.host.s(), 1, out.data(), kMsg, nullptr), kRcInvalidArgument);
        EXPECT_EQ(p.host.input(), kInputNone);
    }
    {
        Pair p;  // deny of another id or on a viewer
        prepare(p, Stage::Requested);
        const Out other = p.host.deny(2);
        EXPECT_EQ(other.result, kRcOk);
        EXPECT_TRUE(other.message.empty());
        EXPECT_EQ(p.host.input(), kInputRequested);
        EXPECT_EQ(p.viewer.deny(1).result, kRcNotAllowed);
        EXPECT_EQ(p.viewer.input(), kInputRequested);
    }
    {
        Pair p;  // stop before verification closes quietly
        p.bind();
        const Out out = p.host.stop();
        EXPECT_EQ(out.result, kRcOk);
        EXPECT_TRUE(out.message.empty());
        EXPECT_EQ(p.host.reason(), kRcStoppedLocally);
    }
    {
        Pair p;  // an unbound session can be stopped too
        EXPECT_EQ(p.viewer.stop().result, kRcOk);
        EXPECT_EQ(p.viewer.reason(), kRcStoppedLocally);
        EXPECT_EQ(rc_session_stop(nullptr, nullptr, 0, nullptr), kRcInvalidArgument);
    }
}

TEST(SessionCore, AfterClosingCallsRefuseOrDoNothing) {
    for (const bool host_side : {true, false}) {
        SCOPED_TRACE(host_side ? "host" : "viewer");
        Pair p;
        p.input_path();
        Core& c = host_side ? p.host : p.viewer;
        ASSERT_EQ(rc_session_close(c.s()), kRcOk);
        EXPECT_EQ(c.reason(), kRcConnectionLost);
        EXPECT_EQ(c.input(), kInputNone);
        EXPECT_EQ(c.confirm().result, kRcNotAllowed);
        EXPECT_EQ(c.approve().result, kRcNotAllowed);
        EXPECT_EQ(c.accept(0).result, kRcNotAllowed);
        EXPECT_EQ(c.request().result, kRcNotAllowed);
        EXPECT_EQ(c.grant(1).result, kRcNotAllowed);
        EXPECT_EQ(c.deny(1).result, kRcNotAllowed);
        for (const Out& quiet : {c.reject(), c.stop(), c.revoke()}) {
            EXPECT_EQ(quiet.result, kRcOk);
            EXPECT_TRUE(quiet.message.empty());
        }
        if (!host_side) {
            EXPECT_EQ(c.send_input(1, {6, 0, 0, 0, 0}).result, kRcOk);
            EXPECT_TRUE(c.send_input(1, {6, 0, 0, 0, 0}).message.empty());
            EXPECT_EQ(c.send_text(1, "x").result, kRcOk);
            EXPECT_TRUE(c.send_text(1, "x").message.empty());
        }
        EXPECT_EQ(c.reason(), kRcConnectionLost);
        EXPECT_EQ(c.transcript(), p.peer_of(c).transcript());
        EXPECT_EQ(c.policy().verified, 1u);
        EXPECT_EQ(rc_session_close(nullptr), kRcInvalidArgument);
    }
}

TEST(SessionCore, RequestAndGrantNeedTheirRoleAndActiveState) {
    Pair p;
    p.confirm();
    EXPECT_EQ(p.viewer.request().result, kRcNotAllowed);  // not active yet
    EXPECT_EQ(p.host.grant(1).result, kRcNotAllowed);
    EXPECT_EQ(p.host.approve().result, kRcOk);
    EXPECT_EQ(p.host.approve().result, kRcNotAllowed);
    EXPECT_EQ(p.viewer.approve().result, kRcNotAllowed);
    const Out nothing = p.host.revoke();  // nothing to revoke
    EXPECT_EQ(nothing.result, kRcOk);
    EXPECT_TRUE(nothing.message.empty());
    Pair q;
    q.approve_path();
    EXPECT_EQ(q.host.request().result, kRcNotAllowed);
    EXPECT_EQ(q.viewer.grant(0).result, kRcNotAllowed);
    const Out stale = q.host.grant(0);  // no request pending
    EXPECT_EQ(stale.result, kRcOk);
    EXPECT_TRUE(stale.message.empty());
}

TEST(SessionCore, ConfirmNeedsAVerifiedUnconfirmedSession) {
    Pair p;
    p.bind();
    EXPECT_EQ(p.host.confirm().result, kRcNotAllowed);
    ASSERT_EQ(rc_session_authenticate_transport(p.host.s(), p.viewer_fingerprint.data()), kRcOk);
    EXPECT_EQ(p.host.confirm().result, kRcOk);
    EXPECT_EQ(p.host.confirm().result, kRcNotAllowed);
}

}  // namespace
