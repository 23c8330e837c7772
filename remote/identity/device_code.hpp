#pragma once
// Device codes and numeric codes of a P-256 public key, the normalisation of
// codes users type, and the digest each peer signs to prove its device key.
//
// Device code: Base32 (RFC 4648, upper case, no padding) of the first 128 bits
// of SHA-256(X || Y): 26 characters, the last carrying two zero bits.
// Numeric code: 100000000 + (LE64(SHA-256(device code)[0..7]) mod 900000000).

#include <string>
#include <string_view>

#include "remote/identity/p256.hpp"

namespace remote::identity {

inline constexpr std::string_view kDeviceCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
inline constexpr std::size_t kDeviceCodeLength = 26;
inline constexpr std::size_t kNumericCodeLength = 9;

// std::invalid_argument texts of the normalisation.
inline constexpr std::string_view kBadCodeCharactersText = "Device code must contain 26 Base32 characters";
inline constexpr std::string_view kBadCodeLengthText = "Device code length or final padding bits are invalid";

std::string device_code(const PublicKey& key);

// Blanks and dashes skipped, letters upper-cased; throws std::invalid_argument.
std::string normalize_device_code(std::string_view text);

// A 9-digit numeric code (first digit 1..9) after dropping blanks and dashes,
// else the text normalised as a device code.
std::string normalize_entered_code(std::string_view text);

// The numeric code of a device code text (normalised first).
std::string numeric_code(std::string_view code);

// True when the entered text names the key, as device code or numeric code.
bool code_matches(const PublicKey& key, std::string_view entered);

// SHA-256 of: the 29-byte device-authentication label, the signer's role
// (0x01 host, 0x02 viewer), the 32-byte session transcript digest, the host's
// key, the viewer's key, 0x03.
Digest authentication_digest(bool signer_is_host, const Digest& transcript, const PublicKey& host_key,
                             const PublicKey& viewer_key);

}  // namespace remote::identity
