#pragma once
// The text a device signs to answer a product-server challenge ("serverProof").
// The product server builds the same text to check the signature, so both
// sides take it from here.
//
//   <purpose label>            "zerav-device-register-v1\n" or "zerav-device-auth-v1\n"
//   <challengeId>\n<nonce>\n
//   <64 hex digits: SHA-256 of the lower-case hex text of the 64-byte public key>
//   ["\n" + 64 hex digits: SHA-256 of the ticket text]   (registration only)

#include <string>
#include <string_view>

#include "remote/identity/p256.hpp"

namespace remote::identity {

inline constexpr std::string_view kServerProofRegisterLabel = "zerav-device-register-v1\n";
inline constexpr std::string_view kServerProofAuthLabel = "zerav-device-auth-v1\n";
inline constexpr std::string_view kInvalidServerChallengeText = "Invalid server challenge";
inline constexpr std::size_t kMaxServerChallengeField = 128;

// 1..128 characters of the URL-safe Base64 alphabet (A-Z, a-z, 0-9, "-", "_").
bool is_server_challenge_field(std::string_view text) noexcept;

// The proof text for purpose "register" or "auth". Throws std::invalid_argument
// "Invalid server challenge" for another purpose, a challenge id or nonce
// outside the field rule, or (for "register") a ticket outside it; the ticket
// of "auth" is not read.
std::string server_proof_text(std::string_view purpose, std::string_view challenge_id, std::string_view nonce,
                              const PublicKey& public_key, std::string_view ticket);

}  // namespace remote::identity
