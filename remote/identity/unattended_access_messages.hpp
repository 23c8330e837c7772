#pragma once
// "ZRA1": the unattended-access exchange on the control channel, bound to the
// session by the transcript digest.
//
//   0   4  "ZRA1"
//   4   1  kind
//   5  32  session binding
//  37  ..  payload (1..256 bytes), by kind:
//          1 host -> viewer: 1 byte, 0 or 1 (a device password is set)
//          2 viewer -> host: the password as typed, UTF-8, 1..256 bytes
//          3 host -> viewer: 1 byte, the PasswordCheck 0..3
//
// A message is 38 to 293 bytes long. A host offers the exchange with the line
// "a=x-zerav-access:1" in its session description.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "remote/common/text.hpp"
#include "remote/identity/secret_bytes.hpp"

namespace remote::identity {

inline constexpr std::uint8_t kUnattendedHostStatus = 1;
inline constexpr std::uint8_t kUnattendedPassword = 2;
inline constexpr std::uint8_t kUnattendedResult = 3;
inline constexpr std::size_t kUnattendedHeaderSize = 37;
inline constexpr std::size_t kMaxUnattendedPayload = 256;

inline constexpr std::string_view kUnattendedInvalidText = "Invalid unattended authentication message";
inline constexpr std::string_view kUnattendedUnboundText = "Unattended message is not bound to this session";
inline constexpr std::string_view kUnattendedCapabilityLine = "a=x-zerav-access:1";

// A decoded message; the payload points into the received bytes and is valid
// while they live.
struct UnattendedMessage {
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> payload;
};

// The message bytes. Throws std::invalid_argument kUnattendedInvalidText when
// the payload does not fit its kind. The result may hold a password (kind 2),
// so it wipes itself.
SecretBytes encode_unattended_message(std::uint8_t kind, const remote::Bytes32& binding,
                                      std::span<const std::uint8_t> payload);

// Throws std::invalid_argument kUnattendedUnboundText for a wrong length,
// magic or binding, then kUnattendedInvalidText for a kind or payload that
// does not fit.
UnattendedMessage decode_unattended_message(std::span<const std::uint8_t> message, const remote::Bytes32& binding);

// True when the first "a=x-zerav-access:1" CR LF in the description starts
// the text or follows a line feed.
bool offers_unattended_access(std::string_view description);

}  // namespace remote::identity
