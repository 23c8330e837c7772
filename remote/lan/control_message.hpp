#pragma once
// The 112-byte "RCS4" session control message that the two session cores
// exchange on the control channel, and the validity rules of its input event
// and text.

#include <cstddef>
#include <cstdint>
#include <span>

#include "remote/common/input_event.hpp"
#include "remote/common/text.hpp"

namespace remote::lan {

inline constexpr std::size_t kControlMessageSize = 112;
inline constexpr std::size_t kMaxControlText = 1024;
inline constexpr std::size_t kMaxControlTextScalars = 256;
inline constexpr std::size_t kMaxReceivedControlMessage = 65536;
inline constexpr std::uint16_t kControlVersion = 4;

enum RcMessageType : std::uint8_t {
    kMsgConfirm = 1,
    kMsgApproveViewing = 2,
    kMsgViewingAcknowledged = 3,
    kMsgRejectViewing = 4,
    kMsgStop = 5,
    kMsgInputRequest = 6,
    kMsgInputGrant = 7,
    kMsgInputGrantAcknowledged = 8,
    kMsgInputDeny = 9,
    kMsgInputRevoke = 10,
    kMsgInputEvent = 11,
    kMsgText = 12,
    kMsgAcceptPermissions = 13,
    kMsgPermissionsAcknowledged = 14,
};

// Field offsets of the wire format.
namespace rcs4 {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kType = 6;
inline constexpr std::size_t kSenderRole = 7;
inline constexpr std::size_t kSessionId = 8;
inline constexpr std::size_t kSequence = 40;
inline constexpr std::size_t kTranscript = 48;
inline constexpr std::size_t kReason = 80;
inline constexpr std::size_t kValue = 84;
inline constexpr std::size_t kEvent = 92;
inline constexpr std::size_t kText = 112;
}  // namespace rcs4

// The fixed 112 bytes of one message, decoded field by field.
struct RcControlMessage {
    std::uint8_t magic[4] = {'R', 'C', 'S', '4'};
    std::uint16_t version = kControlVersion;
    std::uint8_t type = 0;
    std::uint8_t sender_role = 0;
    Bytes32 session_id{};
    std::uint64_t sequence = 0;
    Bytes32 transcript{};
    std::uint32_t reason = 0;
    std::uint64_t value = 0;
    RcInputEvent event{};
};

// The reason field a type must carry: 13 for reject viewing, 14 for stop, else 0.
constexpr std::uint32_t required_reason(std::uint8_t type) noexcept {
    return type == kMsgRejectViewing ? 13u : type == kMsgStop ? 14u : 0u;
}

// Writes the 112 fixed bytes to `out` (which holds at least 112 bytes).
void write_control_message(const RcControlMessage& message, std::uint8_t* out) noexcept;

// Reads the 112 fixed bytes from `in` (which holds at least 112 bytes); no checks.
RcControlMessage read_control_message(const std::uint8_t* in) noexcept;

// Whether the raw 20 event bytes are all zero.
bool event_bytes_zero(const std::uint8_t* in) noexcept;

// The event rules by event type (types 1 to 7).
bool input_event_valid(const RcInputEvent& event) noexcept;

// The text rules: 1..1024 bytes of strict UTF-8, at most 256 scalar values,
// no C0 or C1 control characters and no DEL.
bool control_text_valid(std::span<const std::uint8_t> text) noexcept;

}  // namespace remote::lan
