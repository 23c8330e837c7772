#pragma once
// The session core: the per-connection authority of one remote session.
//
// It keeps the role, the session id, the bind transcript, the peer's expected
// certificate fingerprint, the confirmation and viewing-approval handshake,
// the input-control sub-protocol and the sequence numbers of the "RCS4"
// control messages. It performs no I/O, takes no lock and never blocks: the
// session thread calls it, sends every message it emits on the control
// channel, hands it every control message that arrives and reads its policy
// snapshot after each call.
//
// Flat interface: an opaque handle, free functions on plain pointers, byte
// lengths and integers, and a u32 result code.
//
// Emitting calls take an output buffer, its capacity and a written-length
// pointer. The written length is set to 0 before anything else; on success it
// is 112 (or 112 plus the text length for a text message) when a message was
// emitted and stays 0 when there is nothing to send.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "remote/common/input_event.hpp"

struct RcSession;

// 0 success, 1..19 faults; codes 3..16, 18 and 19 also serve as close reason.
using RcResult = std::uint32_t;

// Snapshot of one core's state. Flags are 0 or 1.
struct RcSessionPolicy {
    std::uint32_t role;   // 1 host, 2 viewer
    std::uint32_t state;  // 0 created .. 6 closed
    std::uint32_t local_confirmed;
    std::uint32_t peer_confirmed;
    std::uint32_t verified;
    std::uint32_t host_awaiting_approval;    // host in state 3
    std::uint32_t host_active;               // host in state 5
    std::uint32_t viewer_active;             // viewer in state 5
    std::uint32_t close_reason;              // 0 while open
    std::uint32_t input_control_state;       // 0 none, 1 requested, 2 granted, 3 active
    std::uint32_t viewer_may_request_input;  // viewer active, input-control state 0
    std::uint32_t host_has_input_request;    // host active, input-control state 1
    std::uint32_t viewer_input_active;       // viewer active, input-control state 3
    std::uint32_t host_input_active;         // host active, input-control state 3
    std::uint64_t input_request_id;
};
static_assert(sizeof(RcSessionPolicy) == 64, "RcSessionPolicy is a 64-byte snapshot");
static_assert(offsetof(RcSessionPolicy, input_request_id) == 56);

extern "C" {

RcResult rc_session_create(std::uint32_t role, const std::uint8_t* session_id, RcSession** out) noexcept;
void rc_session_free(RcSession* session) noexcept;

RcResult rc_session_bind(RcSession* session, const std::uint8_t* host_nonce, const std::uint8_t* viewer_nonce,
                         const std::uint8_t* host_fingerprint, const std::uint8_t* viewer_fingerprint,
                         std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                         std::uint32_t profile_level_id, const std::uint8_t* offer_sdp, std::uint64_t offer_length,
                         const std::uint8_t* answer_sdp, std::uint64_t answer_length) noexcept;
RcResult rc_session_read_transcript(const RcSession* session, std::uint8_t* out32) noexcept;
RcResult rc_session_authenticate_transport(RcSession* session, const std::uint8_t* fingerprint) noexcept;

RcResult rc_session_confirm(RcSession* session, std::uint8_t* out, std::uint64_t capacity,
                            std::uint64_t* written) noexcept;
RcResult rc_session_approve_viewing(RcSession* session, std::uint8_t* out, std::uint64_t capacity,
                                    std::uint64_t* written) noexcept;
RcResult rc_session_accept_permissions(RcSession* session, std::uint32_t with_input, std::uint8_t* out,
                                       std::uint64_t capacity, std::uint64_t* written) noexcept;
RcResult rc_session_reject_viewing(RcSession* session, std::uint8_t* out, std::uint64_t capacity,
                                   std::uint64_t* written) noexcept;
RcResult rc_session_stop(RcSession* session, std::uint8_t* out, std::uint64_t capacity,
                         std::uint64_t* written) noexcept;

RcResult rc_session_request_input(RcSession* session, std::uint8_t* out, std::uint64_t capacity,
                                  std::uint64_t* written) noexcept;
RcResult rc_session_grant_input(RcSession* session, std::uint64_t request_id, std::uint8_t* out, std::uint64_t capacity,
                                std::uint64_t* written) noexcept;
RcResult rc_session_deny_input(RcSession* session, std::uint64_t request_id, std::uint8_t* out, std::uint64_t capacity,
                               std::uint64_t* written) noexcept;
RcResult rc_session_revoke_input(RcSession* session, std::uint8_t* out, std::uint64_t capacity,
                                 std::uint64_t* written) noexcept;
RcResult rc_session_send_input(RcSession* session, std::uint64_t request_id, const RcInputEvent* event,
                               std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) noexcept;
RcResult rc_session_send_text(RcSession* session, std::uint64_t request_id, const std::uint8_t* text,
                              std::uint64_t text_length, std::uint8_t* out, std::uint64_t capacity,
                              std::uint64_t* written) noexcept;

// Checks and applies one received control message. On success an input event
// lands in `event`, a text in `text` (with `text_length`), and an automatic
// reply in `reply` (with `reply_length`), which the caller must send.
RcResult rc_session_receive(RcSession* session, const std::uint8_t* message, std::uint64_t length, std::uint8_t* reply,
                            std::uint64_t reply_capacity, std::uint64_t* reply_length, RcInputEvent* event,
                            std::uint8_t* text, std::uint64_t text_capacity, std::uint64_t* text_length) noexcept;

// Host: rc_session_receive for the newest message of a run of the viewer's
// input (input events and texts) that stands for the `skipped` messages
// right before it as well, which the caller dropped on arrival: pointer moves
// this newer move replaced, or input given up at a backlog bound. The caller
// vouches that each dropped message was well formed (its event or text valid,
// its reason 0) and carried this message's session id, transcript, sender
// role and value, with the sequence numbers right before this one's. The
// sequence check then expects this message `skipped` past the next one, and
// the whole run counts as received. A non-zero `skipped` with a message that
// is not the viewer's input (or on a viewer) is kRcInvalidArgument and closes
// nothing; rc_session_receive is this call with `skipped` 0.
RcResult rc_session_receive_run(RcSession* session, std::uint64_t skipped, const std::uint8_t* message,
                                std::uint64_t length, std::uint8_t* reply, std::uint64_t reply_capacity,
                                std::uint64_t* reply_length, RcInputEvent* event, std::uint8_t* text,
                                std::uint64_t text_capacity, std::uint64_t* text_length) noexcept;

RcResult rc_session_policy(const RcSession* session, RcSessionPolicy* out) noexcept;
// Local close when the connection went away; emits nothing.
RcResult rc_session_close(RcSession* session) noexcept;

}  // extern "C"

namespace remote::lan {

enum RcResultCode : RcResult {
    kRcOk = 0,
    kRcInvalidArgument = 1,
    kRcNotAllowed = 2,
    kRcFingerprintMismatch = 3,
    kRcTranscriptMismatch = 4,
    kRcMessageTooLong = 5,
    kRcMalformed = 6,
    kRcOldVersion = 7,
    kRcSessionIdMismatch = 8,
    kRcSequenceFault = 9,
    kRcWrongSender = 10,
    kRcUnexpectedMessage = 11,
    kRcPeerRejected = 12,
    kRcRejectedLocally = 13,
    kRcStoppedLocally = 14,
    kRcConnectionLost = 15,
    kRcPeerStopped = 16,
    kRcBufferTooSmall = 17,
    kRcOutOfOrder = 18,
    kRcInvalidInput = 19,
};

enum RcRole : std::uint32_t { kRoleHost = 1, kRoleViewer = 2 };

enum RcState : std::uint32_t {
    kStateCreated = 0,
    kStateBound = 1,
    kStateVerified = 2,
    kStateConfirmed = 3,
    kStateApproved = 4,
    kStateActive = 5,
    kStateClosed = 6,
};

enum RcInputControlState : std::uint32_t {
    kInputNone = 0,
    kInputRequested = 1,
    kInputGranted = 2,
    kInputActive = 3,
};

struct RcSessionDeleter {
    void operator()(RcSession* session) const noexcept { rc_session_free(session); }
};
using RcSessionHandle = std::unique_ptr<RcSession, RcSessionDeleter>;

}  // namespace remote::lan
