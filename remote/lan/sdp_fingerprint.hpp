#pragma once
// The SHA-256 certificate fingerprint that a session description names in its
// "a=fingerprint:sha-256 " lines.

#include <string_view>

#include "remote/common/text.hpp"

namespace remote::lan {

inline constexpr std::string_view kFingerprintNotSha256Text = "SDP requires a SHA-256 certificate fingerprint";
inline constexpr std::string_view kFingerprintLengthText = "Invalid SHA-256 fingerprint length";
inline constexpr std::string_view kFingerprintSeparatorText = "Invalid fingerprint separator";
inline constexpr std::string_view kFingerprintDigitText = "Invalid SHA-256 SDP fingerprint";
inline constexpr std::string_view kFingerprintConflictText = "Conflicting SDP fingerprints";
inline constexpr std::string_view kFingerprintMissingText = "Missing SDP certificate fingerprint";

// Lines end at line feeds, one carriage return before it is dropped. Every
// fingerprint line must name SHA-256 with 32 colon-separated hex pairs (either
// case) and all of them must agree. Throws std::invalid_argument with the
// texts above.
Bytes32 parse_sdp_fingerprint(std::string_view sdp);

}  // namespace remote::lan
