// fuzz-links: lib_remote_lan
// Peer bytes into the session core's receive path. A host or viewer core is
// bound and verified (and optionally driven further with a real peer core),
// then the input is read as a sequence of records: raw messages, messages
// whose header is patched to pass the binding and sequence checks so that the
// type dispatch and input-control rules see arbitrary types, values, events
// and texts, some as runs that stand for up to three dropped messages before
// them, and local calls mixed in between. After every call the policy
// snapshot and the outputs must be consistent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "remote/lan/control_message.hpp"
#include "remote/lan/session_core.hpp"

namespace {

using namespace remote::lan;
using remote::Bytes32;

constexpr std::size_t kMsg = kControlMessageSize;

[[noreturn]] void fail() { __builtin_trap(); }
void require(bool condition) {
    if (!condition) fail();
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool empty() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t(byte()) << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, size - std::min(at, size));
        std::span<const std::uint8_t> out(data + at, n);
        at += n;
        return out;
    }
};

struct Session {
    RcSessionHandle handle;
    std::uint32_t role;
};

Session make(std::uint32_t role, const Bytes32& id) {
    RcSession* raw = nullptr;
    require(rc_session_create(role, id.data(), &raw) == kRcOk);
    return {RcSessionHandle(raw), role};
}

RcSessionPolicy policy_of(const RcSession* s) {
    RcSessionPolicy p{};
    require(rc_session_policy(s, &p) == kRcOk);
    return p;
}

void check_policy(const RcSessionPolicy& p, std::uint32_t role) {
    require(p.role == role);
    require(p.state <= kStateClosed);
    require(p.input_control_state <= kInputActive);
    if (p.state == kStateClosed) {
        require(p.close_reason != 0 && p.input_control_state == kInputNone);
    } else {
        require(p.close_reason == 0);
    }
    if (p.state >= kStateVerified) require(p.verified == 1);
    require(p.host_active + p.viewer_active <= 1);
    require(p.viewer_input_active <= p.viewer_active && p.host_input_active <= p.host_active);
    if (role == kRoleViewer) require(p.state != kStateApproved);
}

// Passes one message from one core to the other; replies go back.
void deliver(Session& to, Session& from, const std::uint8_t* message, std::uint64_t length) {
    std::array<std::uint8_t, kMsg> reply{};
    std::array<std::uint8_t, kMaxControlText> text{};
    std::uint64_t reply_length = 0;
    std::uint64_t text_length = 0;
    RcInputEvent event{};
    require(rc_session_receive(to.handle.get(), message, length, reply.data(), reply.size(), &reply_length, &event,
                               text.data(), text.size(), &text_length) == kRcOk);
    if (reply_length != 0) deliver(from, to, reply.data(), reply_length);
}

template <class Call>
void exchange(Session& from, Session& to, Call call) {
    std::array<std::uint8_t, kMsg> out{};
    std::uint64_t n = 0;
    require(call(from.handle.get(), out.data(), out.size(), &n) == kRcOk);
    if (n != 0) deliver(to, from, out.data(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const std::uint8_t setup = in.byte();

    Bytes32 id;
    id.fill(0x5A);
    Session host = make(kRoleHost, id);
    Session viewer = make(kRoleViewer, id);
    Bytes32 hn, vn, hf, vf;
    hn.fill(1);
    vn.fill(2);
    hf.fill(3);
    vf.fill(4);
    static constexpr char kOffer[] = "v=0 offer";
    static constexpr char kAnswer[] = "v=0 answer";
    for (Session* s : {&host, &viewer}) {
        require(rc_session_bind(s->handle.get(), hn.data(), vn.data(), hf.data(), vf.data(), 1280, 720, 30, 0x42C01F,
                                reinterpret_cast<const std::uint8_t*>(kOffer), sizeof kOffer - 1,
                                reinterpret_cast<const std::uint8_t*>(kAnswer), sizeof kAnswer - 1) == kRcOk);
    }
    require(rc_session_authenticate_transport(host.handle.get(), vf.data()) == kRcOk);
    require(rc_session_authenticate_transport(viewer.handle.get(), hf.data()) == kRcOk);

    // How far the real handshake goes before the fuzzed bytes take over.
    const unsigned stage = (setup >> 1) % 6;
    if (stage >= 1) {
        exchange(host, viewer, rc_session_confirm);
        exchange(viewer, host, rc_session_confirm);
    }
    if (stage == 2 || stage == 4) exchange(host, viewer, rc_session_approve_viewing);
    if (stage == 3 || stage == 5) {
        exchange(host, viewer, [&](RcSession* s, std::uint8_t* o, std::uint64_t c, std::uint64_t* w) {
            return rc_session_accept_permissions(s, stage == 5 ? 1 : 0, o, c, w);
        });
    }
    if (stage == 4) {
        exchange(viewer, host, rc_session_request_input);
        exchange(host, viewer, [](RcSession* s, std::uint8_t* o, std::uint64_t c, std::uint64_t* w) {
            return rc_session_grant_input(s, 1, o, c, w);
        });
    }

    // From here on only one core sees the input; the fuzzer speaks for its peer.
    Session& target = (setup & 1) ? viewer : host;
    RcSession* const s = target.handle.get();
    const std::uint8_t peer_role = target.role == kRoleHost ? kRoleViewer : kRoleHost;
    Bytes32 transcript{};
    require(rc_session_read_transcript(s, transcript.data()) == kRcOk);
    // The peer messages this core has accepted: the handshake's plus ours.
    std::uint64_t accepted = stage == 0 ? 0 : 1;
    if (stage >= 2) accepted += 1;
    if (stage == 4) accepted += target.role == kRoleHost ? 2 : 1;  // request and acknowledgment, or grant

    std::vector<std::uint8_t> message;
    std::array<std::uint8_t, kMsg + kMaxControlText> out{};
    std::array<std::uint8_t, kMaxControlText> text{};
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        std::uint64_t written = 0;
        RcResult r = kRcOk;
        if (op < 0xC0) {
            // A received message: raw (op < 0x40) or with its header patched.
            std::uint64_t skipped = 0;
            std::size_t length = in.byte() | (std::size_t(in.byte()) << 8);
            const auto bytes = in.take(length);
            message.assign(bytes.begin(), bytes.end());
            if (op >= 0x40) {
                if (message.size() < kMsg) message.resize(kMsg);
                RcControlMessage m = read_control_message(message.data());
                std::memcpy(m.magic, "RCS4", 4);
                m.version = kControlVersion;
                m.type = static_cast<std::uint8_t>(1 + m.type % 14);
                m.sender_role = peer_role;
                m.session_id = id;
                m.transcript = transcript;
                // A run stands for the messages dropped right before it.
                skipped = (op & 4) ? (op >> 3) & 3 : 0;
                m.sequence = accepted + 1 + skipped;
                m.reason = required_reason(m.type);
                if (op & 1) m.value &= 3;  // small values reach more of the dispatch
                if (m.type == kMsgText) {
                    if (message.size() == kMsg) message.push_back('a');
                    if (message.size() > kMsg + kMaxControlText) message.resize(kMsg + kMaxControlText);
                } else {
                    message.resize(kMsg);
                }
                write_control_message(m, message.data());
            }
            const std::uint64_t text_capacity = (op & 2) ? text.size() : in.byte();
            std::array<std::uint8_t, kMsg> reply{};
            std::uint64_t reply_length = 0;
            std::uint64_t text_length = 0;
            RcInputEvent event{1, 2, 3, 4, 5};
            const bool was_closed = policy_of(s).state == kStateClosed;
            r = rc_session_receive_run(s, skipped, message.empty() ? nullptr : message.data(), message.size(),
                                       reply.data(), reply.size(), &reply_length, &event, text.data(), text_capacity,
                                       &text_length);
            require(reply_length == 0 || reply_length == kMsg);
            require(text_length <= text_capacity);
            if (r != kRcOk) require(reply_length == 0 && text_length == 0 && event.type == 0);
            if (was_closed) require(r == kRcNotAllowed || r == kRcMessageTooLong);
            if (event.type != 0) require(input_event_valid(event));
            if (text_length != 0) require(control_text_valid(std::span(text.data(), text_length)));
            if (reply_length != 0) {
                const RcControlMessage m = read_control_message(reply.data());
                require(m.sender_role == target.role && m.session_id == id && m.transcript == transcript);
                require(event_bytes_zero(reply.data()));
            }
            if (skipped != 0 && r == kRcOk) {
                // Only the host takes a run, and only of the viewer's input.
                require(target.role == kRoleHost &&
                        (message[rcs4::kType] == kMsgInputEvent || message[rcs4::kType] == kMsgText));
            }
            if (r == kRcOk) accepted += 1 + skipped;
        } else {
            // A local call with a generous output buffer.
            const std::uint64_t value = in.byte() & 3;
            RcInputEvent event{in.byte() % 8u, 1, 1, 0, 0};
            switch (op % 12) {
            case 0: r = rc_session_confirm(s, out.data(), kMsg, &written); break;
            case 1: r = rc_session_approve_viewing(s, out.data(), kMsg, &written); break;
            case 2: r = rc_session_accept_permissions(s, value & 1, out.data(), kMsg, &written); break;
            case 3: r = rc_session_reject_viewing(s, out.data(), kMsg, &written); break;
            case 4: r = rc_session_stop(s, out.data(), kMsg, &written); break;
            case 5: r = rc_session_request_input(s, out.data(), kMsg, &written); break;
            case 6: r = rc_session_grant_input(s, value, out.data(), kMsg, &written); break;
            case 7: r = rc_session_deny_input(s, value, out.data(), kMsg, &written); break;
            case 8: r = rc_session_revoke_input(s, out.data(), kMsg, &written); break;
            case 9: r = rc_session_send_input(s, value, &event, out.data(), kMsg, &written); break;
            case 10: {
                const auto t = in.take(in.byte() * 5u);
                r = rc_session_send_text(s, value, t.data(), t.size(), out.data(), out.size(), &written);
                if (r == kRcOk && written != 0) require(written == kMsg + t.size());
                break;
            }
            default: r = rc_session_close(s); break;
            }
            require(r <= kRcInvalidInput);
            if (r != kRcOk) require(written == 0);
            if (written != 0) {
                require(written >= kMsg);
                const RcControlMessage m = read_control_message(out.data());
                require(m.sender_role == target.role && m.reason == required_reason(m.type));
            }
        }
        require(r <= kRcInvalidInput);
        check_policy(policy_of(s), target.role);
        Bytes32 again{};
        require(rc_session_read_transcript(s, again.data()) == kRcOk && again == transcript);
    }
    return 0;
}
