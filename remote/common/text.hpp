#pragma once
// Small text and byte helpers shared by report writers, signaling and the codecs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace remote {

// JSON string literal of a UTF-8 text: bytes 0x00-0x1F become \u00xx, '"' and
// '\' are escaped, every other byte is copied unchanged (no validation).
std::string json_quote(std::string_view text);

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF. Returns the number of scalar values, or -1 when malformed.
std::ptrdiff_t utf8_scalar_count(std::span<const std::uint8_t> bytes) noexcept;
inline std::ptrdiff_t utf8_scalar_count(std::string_view text) noexcept {
    return utf8_scalar_count(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
inline bool is_valid_utf8(std::string_view text) noexcept { return utf8_scalar_count(text) >= 0; }

// Base64 of bytes (RFC 4648), URL-safe alphabet ("-", "_") or the standard
// one ("+", "/"); "=" padding only when `pad`.
std::string base64_encode(std::string_view bytes, bool url_safe, bool pad);
// Decoding of the URL-safe alphabet, padding optional; nullopt for characters
// outside the alphabet or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~".
std::string percent_encode(std::string_view text);
// "%XX" decoded; "+" becomes a blank when `plus_is_blank`. Malformed escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_is_blank);
// application/x-www-form-urlencoded pairs ("+" is a blank), in order; empty pieces skipped.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

using Bytes32 = std::array<std::uint8_t, 32>;

// Two lower-case hex digits per byte; empty for no bytes.
std::string hex_lower(const std::uint8_t* data, std::size_t size);
inline std::string hex_lower(std::span<const std::uint8_t> bytes) { return hex_lower(bytes.data(), bytes.size()); }

// Exactly `count` bytes from 2*count lower-case hex digits. Throws
// std::invalid_argument "Invalid hex field length" or "Invalid hex field".
std::vector<std::uint8_t> parse_hex_exact(std::string_view text, std::size_t count);

// 64 upper-case digits; grouped: eight blank-separated groups of eight.
std::string hex_upper_grouped(const Bytes32& value, bool grouped);

// 32 bytes from the kernel's cryptographic random generator. Throws
// std::runtime_error "System random generator failed (errno N)".
Bytes32 random_32_bytes();

}  // namespace remote
