#include "remote/lan/session_core.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <span>

#include "remote/lan/control_message.hpp"
#include "remote/lan/transcript.hpp"

using namespace remote::lan;

struct RcSession {
    std::uint32_t role = 0;
    std::uint32_t state = kStateCreated;
    std::uint32_t input_state = kInputNone;
    std::uint32_t close_reason = 0;
    remote::Bytes32 session_id{};
    remote::Bytes32 expected_fingerprint{};
    std::uint64_t last_sent = 0;
    std::uint64_t last_received = 0;
    std::uint64_t request_id = 0;
    bool permissions_pending = false;
    bool permissions_with_input = false;
    bool bound = false;
    remote::Bytes32 transcript{};
    bool verified = false;
    bool local_confirmed = false;
    bool peer_confirmed = false;
};

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMessageSize = kControlMessageSize;

// Closing keeps the first close reason.
void close_session(RcSession& s, RcResult reason) noexcept {
    s.input_state = kInputNone;
    s.permissions_pending = false;
    if (s.state == kStateClosed) return;
    s.state = kStateClosed;
    s.close_reason = reason;
}

// Whether a message can be emitted now: 0, or 2 without a transcript, or 9
// once the send counter is exhausted.
RcResult emit_allowed(const RcSession& s) noexcept {
    if (!s.bound) return kRcNotAllowed;
    if (s.last_sent == kU64Max) return kRcSequenceFault;
    return kRcOk;
}

// Builds one message from this side's own fields. The caller has checked the
// output buffer's size (112, or 112 plus the text).
RcResult emit(RcSession& s, std::uint8_t type, std::uint64_t value, const RcInputEvent* event, const std::uint8_t* text,
              std::uint64_t text_length, std::uint8_t* out, std::uint64_t* written) noexcept {
    if (const RcResult r = emit_allowed(s); r != kRcOk) return r;
    RcControlMessage m;
    m.type = type;
    m.sender_role = static_cast<std::uint8_t>(s.role);
    m.session_id = s.session_id;
    m.sequence = s.last_sent + 1;
    m.transcript = s.transcript;
    m.reason = required_reason(type);
    m.value = value;
    if (event != nullptr) m.event = *event;
    write_control_message(m, out);
    if (text_length != 0) std::memcpy(out + kMessageSize, text, text_length);
    s.last_sent = m.sequence;
    *written = kMessageSize + text_length;
    return kRcOk;
}

// The common output checks of the emitting calls, after the session check.
RcResult check_output(const std::uint8_t* out, std::uint64_t capacity, const std::uint64_t* written) noexcept {
    if (written == nullptr || out == nullptr) return kRcInvalidArgument;
    if (capacity < kMessageSize) return kRcBufferTooSmall;
    return kRcOk;
}

void reset_written(std::uint64_t* written) noexcept {
    if (written != nullptr) *written = 0;
}

bool all_zero(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

std::uint32_t peer_role(const RcSession& s) noexcept { return s.role == kRoleHost ? kRoleViewer : kRoleHost; }

// Reject viewing and stop: the close stands before the output checks.
RcResult withdraw(RcSession* s, RcResult reason, std::uint8_t type, std::uint8_t* out, std::uint64_t capacity,
                  std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    const bool was_closed = s->state == kStateClosed;
    const bool tell_peer = !was_closed && s->verified;
    if (!was_closed) close_session(*s, reason);
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (!tell_peer) return kRcOk;
    return emit(*s, type, 0, nullptr, nullptr, 0, out, written);
}

struct ReceiveOutputs {
    std::uint8_t* reply;
    std::uint64_t* reply_length;
    RcInputEvent* event;
    std::uint8_t* text;
    std::uint64_t* text_length;
};

// Input-control sub-protocol (types 6 to 12). d is the message value.
RcResult dispatch_input_control(RcSession& s, const RcControlMessage& m, const std::uint8_t* text,
                                std::uint64_t text_size, const ReceiveOutputs& o) noexcept {
    if (s.state != kStateActive) return kRcUnexpectedMessage;
    const bool from_viewer = m.type == kMsgInputRequest || m.type == kMsgInputGrantAcknowledged ||
                             m.type == kMsgInputEvent || m.type == kMsgText;
    const bool from_host = m.type == kMsgInputGrant || m.type == kMsgInputDeny;
    if ((from_viewer && m.sender_role != kRoleViewer) || (from_host && m.sender_role != kRoleHost)) {
        return kRcWrongSender;
    }
    const std::uint64_t d = m.value;
    const std::uint64_t e = s.request_id;
    if (d < e) return kRcOk;                                  // a late message of an older request
    if (d == e && s.input_state == kInputNone) return kRcOk;  // the current request is over
    if (m.type == kMsgInputRequest) {
        if (e == kU64Max || d != e + 1) return kRcOutOfOrder;
        if (s.input_state != kInputNone) return kRcUnexpectedMessage;
        s.request_id = d;
        s.input_state = kInputRequested;
        return kRcOk;
    }
    if (d != e) return kRcOutOfOrder;
    switch (m.type) {
    case kMsgInputGrant: {
        if (s.input_state != kInputRequested) return kRcUnexpectedMessage;
        if (const RcResult r = emit(s, kMsgInputGrantAcknowledged, d, nullptr, nullptr, 0, o.reply, o.reply_length);
            r != kRcOk) {
            return r;
        }
        s.input_state = kInputActive;
        return kRcOk;
    }
    case kMsgInputGrantAcknowledged:
        if (s.input_state != kInputGranted) return kRcUnexpectedMessage;
        s.input_state = kInputActive;
        return kRcOk;
    case kMsgInputDeny:
        if (s.input_state != kInputRequested) return kRcUnexpectedMessage;
        s.input_state = kInputNone;
        return kRcOk;
    case kMsgInputRevoke: s.input_state = kInputNone; return kRcOk;
    case kMsgInputEvent:
        if (s.input_state != kInputActive) return kRcUnexpectedMessage;
        *o.event = m.event;
        return kRcOk;
    case kMsgText:
        if (s.input_state != kInputActive) return kRcUnexpectedMessage;
        std::memcpy(o.text, text, text_size);
        *o.text_length = text_size;
        return kRcOk;
    default: return kRcMalformed;
    }
}

RcResult dispatch(RcSession& s, const RcControlMessage& m, const std::uint8_t* text, std::uint64_t text_size,
                  const ReceiveOutputs& o) noexcept {
    switch (m.type) {
    case kMsgConfirm:
        if (s.state != kStateVerified || s.peer_confirmed) return kRcUnexpectedMessage;
        s.peer_confirmed = true;
        if (s.local_confirmed) s.state = kStateConfirmed;
        return kRcOk;
    case kMsgApproveViewing: {
        if (s.role != kRoleViewer) return kRcWrongSender;
        if (s.state != kStateConfirmed) return kRcUnexpectedMessage;
        if (const RcResult r = emit(s, kMsgViewingAcknowledged, 0, nullptr, nullptr, 0, o.reply, o.reply_length);
            r != kRcOk) {
            return r;
        }
        s.state = kStateActive;
        return kRcOk;
    }
    case kMsgViewingAcknowledged:
        if (s.role != kRoleHost) return kRcWrongSender;
        if (s.state != kStateApproved || s.permissions_pending) return kRcUnexpectedMessage;
        s.state = kStateActive;
        return kRcOk;
    case kMsgRejectViewing: close_session(s, kRcPeerRejected); return kRcOk;
    case kMsgStop: close_session(s, kRcPeerStopped); return kRcOk;
    case kMsgAcceptPermissions: {
        if (s.role != kRoleViewer) return kRcWrongSender;
        if (s.state != kStateConfirmed) return kRcUnexpectedMessage;
        if (const RcResult r =
                emit(s, kMsgPermissionsAcknowledged, m.value, nullptr, nullptr, 0, o.reply, o.reply_length);
            r != kRcOk) {
            return r;
        }
        s.state = kStateActive;
        if (m.value == 1) {
            s.request_id = 1;
            s.input_state = kInputActive;
        }
        return kRcOk;
    }
    case kMsgPermissionsAcknowledged: {
        if (s.role != kRoleHost) return kRcWrongSender;
        if (s.state != kStateApproved || !s.permissions_pending) return kRcUnexpectedMessage;
        if (m.value != (s.permissions_with_input ? 1u : 0u)) return kRcOutOfOrder;
        if (m.value == 1 && s.input_state != kInputGranted) {
            // Input was revoked before the viewer acknowledged: tell it so.
            if (const RcResult r = emit(s, kMsgInputRevoke, 1, nullptr, nullptr, 0, o.reply, o.reply_length);
                r != kRcOk) {
                return r;
            }
        } else if (m.value == 1) {
            s.input_state = kInputActive;
        }
        s.permissions_pending = false;
        s.state = kStateActive;
        return kRcOk;
    }
    default: return dispatch_input_control(s, m, text, text_size, o);
    }
}

// Steps 1 to 14 of receiving one message; a non-zero result that is not 2 or
// 17 closes the session (the caller does that). `skipped` earlier messages of
// a run take the sequence numbers right before this one's.
RcResult check_and_apply(RcSession& s, const std::uint8_t* message, std::uint64_t length, std::uint64_t text_capacity,
                         std::uint64_t skipped, const ReceiveOutputs& o) noexcept {
    if (length < kMessageSize) return kRcMalformed;
    if (std::memcmp(message, "RCS2", 4) == 0 || std::memcmp(message, "RCS3", 4) == 0) return kRcOldVersion;
    if (std::memcmp(message, "RCS4", 4) != 0) return kRcMalformed;
    const RcControlMessage m = read_control_message(message);
    if (m.version != kControlVersion) return kRcOldVersion;

    const std::uint8_t* text = message + kMessageSize;
    const std::uint64_t text_size = length - kMessageSize;
    if (m.type == kMsgText) {
        if (!control_text_valid(std::span(text, static_cast<std::size_t>(text_size)))) return kRcInvalidInput;
    } else if (m.type >= kMsgConfirm && m.type <= kMsgPermissionsAcknowledged) {
        if (length != kMessageSize) return kRcMalformed;
    } else {
        return kRcMalformed;
    }
    if (m.sender_role != kRoleHost && m.sender_role != kRoleViewer) return kRcWrongSender;
    if (m.reason != required_reason(m.type)) return kRcMalformed;
    if (m.type == kMsgInputEvent) {
        if (!input_event_valid(m.event)) return kRcInvalidInput;
    } else if (!all_zero(message + rcs4::kEvent, sizeof(RcInputEvent))) {
        return kRcInvalidInput;
    }
    if (m.type == kMsgAcceptPermissions || m.type == kMsgPermissionsAcknowledged) {
        if (m.value > 1) return kRcOutOfOrder;
    } else if (m.type <= kMsgStop) {
        if (m.value != 0) return kRcOutOfOrder;
    } else if (m.value == 0) {
        return kRcOutOfOrder;
    }
    if (m.type == kMsgText && text_size > text_capacity) return kRcBufferTooSmall;
    if (!s.verified) return kRcUnexpectedMessage;
    if (m.sender_role != peer_role(s)) return kRcWrongSender;
    if (m.session_id != s.session_id) return kRcSessionIdMismatch;
    if (!s.bound || m.transcript != s.transcript) return kRcTranscriptMismatch;
    if (s.last_received == kU64Max || m.sequence < skipped || m.sequence - skipped != s.last_received + 1) {
        return kRcSequenceFault;
    }

    const RcResult r = dispatch(s, m, text, text_size, o);
    if (r == kRcOk) s.last_received = m.sequence;
    return r;
}

}  // namespace

extern "C" {

RcResult rc_session_create(std::uint32_t role, const std::uint8_t* session_id, RcSession** out) noexcept {
    if (out == nullptr) return kRcInvalidArgument;
    *out = nullptr;
    if ((role != kRoleHost && role != kRoleViewer) || session_id == nullptr) return kRcInvalidArgument;
    auto* s = new (std::nothrow) RcSession;
    if (s == nullptr) return kRcInvalidArgument;
    s->role = role;
    std::memcpy(s->session_id.data(), session_id, 32);
    *out = s;
    return kRcOk;
}

void rc_session_free(RcSession* session) noexcept { delete session; }

RcResult rc_session_bind(RcSession* s, const std::uint8_t* host_nonce, const std::uint8_t* viewer_nonce,
                         const std::uint8_t* host_fingerprint, const std::uint8_t* viewer_fingerprint,
                         std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                         std::uint32_t profile_level_id, const std::uint8_t* offer_sdp, std::uint64_t offer_length,
                         const std::uint8_t* answer_sdp, std::uint64_t answer_length) noexcept {
    if (s == nullptr || host_nonce == nullptr || viewer_nonce == nullptr || host_fingerprint == nullptr ||
        viewer_fingerprint == nullptr) {
        return kRcInvalidArgument;
    }
    if (offer_length > kMaxSessionDescription || answer_length > kMaxSessionDescription) return kRcInvalidArgument;
    if ((offer_length != 0 && offer_sdp == nullptr) || (answer_length != 0 && answer_sdp == nullptr)) {
        return kRcInvalidArgument;
    }
    if (s->state != kStateCreated) return kRcNotAllowed;
    if (offer_length == 0 || answer_length == 0) return kRcInvalidArgument;
    if (!video_parameters_allowed(width, height, frame_rate, profile_level_id)) return kRcInvalidArgument;

    TranscriptInputs in;
    in.session_id = s->session_id;
    std::memcpy(in.host_nonce.data(), host_nonce, 32);
    std::memcpy(in.viewer_nonce.data(), viewer_nonce, 32);
    std::memcpy(in.host_fingerprint.data(), host_fingerprint, 32);
    std::memcpy(in.viewer_fingerprint.data(), viewer_fingerprint, 32);
    in.width = width;
    in.height = height;
    in.frame_rate = frame_rate;
    in.profile_level_id = profile_level_id;
    in.offer = std::span(offer_sdp, static_cast<std::size_t>(offer_length));
    in.answer = std::span(answer_sdp, static_cast<std::size_t>(answer_length));
    s->transcript = compute_transcript(in);
    s->bound = true;
    std::memcpy(s->expected_fingerprint.data(), s->role == kRoleHost ? viewer_fingerprint : host_fingerprint, 32);
    s->state = kStateBound;
    return kRcOk;
}

RcResult rc_session_read_transcript(const RcSession* s, std::uint8_t* out32) noexcept {
    if (s == nullptr || out32 == nullptr) return kRcInvalidArgument;
    if (!s->bound) return kRcNotAllowed;
    std::memcpy(out32, s->transcript.data(), 32);
    return kRcOk;
}

RcResult rc_session_authenticate_transport(RcSession* s, const std::uint8_t* fingerprint) noexcept {
    if (s == nullptr || fingerprint == nullptr) return kRcInvalidArgument;
    if (s->state != kStateBound) return kRcNotAllowed;
    if (std::memcmp(fingerprint, s->expected_fingerprint.data(), 32) != 0) {
        close_session(*s, kRcFingerprintMismatch);
        return kRcFingerprintMismatch;
    }
    s->verified = true;
    s->state = kStateVerified;
    return kRcOk;
}

RcResult rc_session_confirm(RcSession* s, std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (s->state != kStateVerified || !s->verified || s->local_confirmed) return kRcNotAllowed;
    if (const RcResult r = emit(*s, kMsgConfirm, 0, nullptr, nullptr, 0, out, written); r != kRcOk) return r;
    s->local_confirmed = true;
    if (s->peer_confirmed) s->state = kStateConfirmed;
    return kRcOk;
}

RcResult rc_session_approve_viewing(RcSession* s, std::uint8_t* out, std::uint64_t capacity,
                                    std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (s->role != kRoleHost || s->state != kStateConfirmed) return kRcNotAllowed;
    if (const RcResult r = emit(*s, kMsgApproveViewing, 0, nullptr, nullptr, 0, out, written); r != kRcOk) return r;
    s->state = kStateApproved;
    return kRcOk;
}

RcResult rc_session_accept_permissions(RcSession* s, std::uint32_t with_input, std::uint8_t* out,
                                       std::uint64_t capacity, std::uint64_t* written) noexcept {
    reset_written(written);
    if (written == nullptr || s == nullptr) return kRcInvalidArgument;
    if (capacity < kMessageSize) return kRcBufferTooSmall;
    if (with_input > 1 || out == nullptr) return kRcInvalidArgument;
    if (s->role != kRoleHost || s->state != kStateConfirmed) return kRcNotAllowed;
    if (const RcResult r = emit(*s, kMsgAcceptPermissions, with_input, nullptr, nullptr, 0, out, written); r != kRcOk) {
        return r;
    }
    s->permissions_pending = true;
    s->permissions_with_input = with_input == 1;
    s->state = kStateApproved;
    if (with_input == 1) {
        s->request_id = 1;
        s->input_state = kInputGranted;
    }
    return kRcOk;
}

RcResult rc_session_reject_viewing(RcSession* s, std::uint8_t* out, std::uint64_t capacity,
                                   std::uint64_t* written) noexcept {
    return withdraw(s, kRcRejectedLocally, kMsgRejectViewing, out, capacity, written);
}

RcResult rc_session_stop(RcSession* s, std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) noexcept {
    return withdraw(s, kRcStoppedLocally, kMsgStop, out, capacity, written);
}

RcResult rc_session_request_input(RcSession* s, std::uint8_t* out, std::uint64_t capacity,
                                  std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (s->role != kRoleViewer || s->state != kStateActive) return kRcNotAllowed;
    if (s->input_state != kInputNone) return kRcOk;
    if (s->request_id == kU64Max) return kRcOutOfOrder;
    const std::uint64_t id = s->request_id + 1;
    if (const RcResult r = emit(*s, kMsgInputRequest, id, nullptr, nullptr, 0, out, written); r != kRcOk) return r;
    s->request_id = id;
    s->input_state = kInputRequested;
    return kRcOk;
}

RcResult rc_session_grant_input(RcSession* s, std::uint64_t request_id, std::uint8_t* out, std::uint64_t capacity,
                                std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (s->role != kRoleHost || s->state != kStateActive) return kRcNotAllowed;
    if (request_id != s->request_id || s->input_state != kInputRequested) return kRcOk;
    if (const RcResult r = emit(*s, kMsgInputGrant, request_id, nullptr, nullptr, 0, out, written); r != kRcOk) {
        return r;
    }
    s->input_state = kInputGranted;
    return kRcOk;
}

RcResult rc_session_deny_input(RcSession* s, std::uint64_t request_id, std::uint8_t* out, std::uint64_t capacity,
                               std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    const bool host_active = s->role == kRoleHost && s->state == kStateActive;
    const bool deny = host_active && s->input_state == kInputRequested && request_id == s->request_id;
    if (deny) s->input_state = kInputNone;  // stands even when the outputs are refused
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (!host_active) return kRcNotAllowed;
    if (!deny) return kRcOk;
    return emit(*s, kMsgInputDeny, request_id, nullptr, nullptr, 0, out, written);
}

RcResult rc_session_revoke_input(RcSession* s, std::uint8_t* out, std::uint64_t capacity,
                                 std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    const bool tell_peer = s->input_state != kInputNone && s->state == kStateActive;
    s->input_state = kInputNone;  // stands even when the outputs are refused
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (!tell_peer) return kRcOk;
    return emit(*s, kMsgInputRevoke, s->request_id, nullptr, nullptr, 0, out, written);
}

RcResult rc_session_send_input(RcSession* s, std::uint64_t request_id, const RcInputEvent* event, std::uint8_t* out,
                               std::uint64_t capacity, std::uint64_t* written) noexcept {
    reset_written(written);
    if (s == nullptr) return kRcInvalidArgument;
    if (const RcResult r = check_output(out, capacity, written); r != kRcOk) return r;
    if (event == nullptr) return kRcInvalidArgument;
    if (!input_event_valid(*event)) return kRcInvalidInput;
    if (s->role != kRoleViewer) return kRcNotAllowed;
    if (request_id != s->request_id || s->state != kStateActive || s->input_state != kInputActive) return kRcOk;
    return emit(*s, kMsgInputEvent, request_id, event, nullptr, 0, out, written);
}

RcResult rc_session_send_text(RcSession* s, std::uint64_t request_id, const std::uint8_t* text,
                              std::uint64_t text_length, std::uint8_t* out, std::uint64_t capacity,
                              std::uint64_t* written) noexcept {
    reset_written(written);
    if (written == nullptr || s == nullptr) return kRcInvalidArgument;
    if (text_length < 1 || text_length > kMaxControlText) return kRcInvalidInput;
    if (text == nullptr || out == nullptr) return kRcInvalidArgument;
    if (capacity < kMessageSize + text_length) return kRcBufferTooSmall;
    if (!control_text_valid(std::span(text, static_cast<std::size_t>(text_length)))) return kRcInvalidInput;
    if (s->role != kRoleViewer) return kRcNotAllowed;
    if (request_id != s->request_id || s->state != kStateActive || s->input_state != kInputActive) return kRcOk;
    return emit(*s, kMsgText, request_id, nullptr, text, text_length, out, written);
}

RcResult rc_session_receive(RcSession* s, const std::uint8_t* message, std::uint64_t length, std::uint8_t* reply,
                            std::uint64_t reply_capacity, std::uint64_t* reply_length, RcInputEvent* event,
                            std::uint8_t* text, std::uint64_t text_capacity, std::uint64_t* text_length) noexcept {
    return rc_session_receive_run(s, 0, message, length, reply, reply_capacity, reply_length, event, text,
                                  text_capacity, text_length);
}

RcResult rc_session_receive_run(RcSession* s, std::uint64_t skipped, const std::uint8_t* message, std::uint64_t length,
                                std::uint8_t* reply, std::uint64_t reply_capacity, std::uint64_t* reply_length,
                                RcInputEvent* event, std::uint8_t* text, std::uint64_t text_capacity,
                                std::uint64_t* text_length) noexcept {
    reset_written(reply_length);
    reset_written(text_length);
    if (event != nullptr) *event = RcInputEvent{};
    if (text_length == nullptr || event == nullptr || (text_capacity != 0 && text == nullptr) ||
        reply_length == nullptr) {
        return kRcInvalidArgument;
    }
    if (s == nullptr) return kRcInvalidArgument;
    if (reply_capacity < kMessageSize) return kRcBufferTooSmall;
    if (reply == nullptr) return kRcInvalidArgument;
    if (length > kMaxReceivedControlMessage) {
        close_session(*s, kRcMessageTooLong);
        return kRcMessageTooLong;
    }
    if (length != 0 && message == nullptr) return kRcInvalidArgument;
    if (s->state == kStateClosed) return kRcNotAllowed;
    if (skipped != 0) {
        // Only a run of the viewer's input may stand for messages the caller dropped.
        if (length < kMessageSize) return kRcInvalidArgument;
        const std::uint8_t type = message[rcs4::kType];
        if (s->role != kRoleHost || (type != kMsgInputEvent && type != kMsgText)) return kRcInvalidArgument;
    }

    const ReceiveOutputs outputs{reply, reply_length, event, text, text_length};
    const RcResult r = check_and_apply(*s, message, length, text_capacity, skipped, outputs);
    if (r != kRcOk && r != kRcBufferTooSmall) {
        // Nothing of a refused message reaches the caller.
        *reply_length = 0;
        *text_length = 0;
        *event = RcInputEvent{};
        close_session(*s, r);
    }
    return r;
}

RcResult rc_session_policy(const RcSession* s, RcSessionPolicy* out) noexcept {
    if (s == nullptr || out == nullptr) return kRcInvalidArgument;
    const bool host = s->role == kRoleHost;
    const bool viewer = s->role == kRoleViewer;
    const bool active = s->state == kStateActive;
    RcSessionPolicy p{};
    p.role = s->role;
    p.state = s->state;
    p.local_confirmed = s->local_confirmed;
    p.peer_confirmed = s->peer_confirmed;
    p.verified = s->verified;
    p.host_awaiting_approval = host && s->state == kStateConfirmed;
    p.host_active = host && active;
    p.viewer_active = viewer && active;
    p.close_reason = s->close_reason;
    p.input_control_state = s->input_state;
    p.viewer_may_request_input = p.viewer_active && s->input_state == kInputNone;
    p.host_has_input_request = p.host_active && s->input_state == kInputRequested;
    p.viewer_input_active = p.viewer_active && s->input_state == kInputActive;
    p.host_input_active = p.host_active && s->input_state == kInputActive;
    p.input_request_id = s->request_id;
    *out = p;
    return kRcOk;
}

RcResult rc_session_close(RcSession* s) noexcept {
    if (s == nullptr) return kRcInvalidArgument;
    close_session(*s, kRcConnectionLost);
    return kRcOk;
}

}  // extern "C"
