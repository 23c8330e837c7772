#pragma once
// P-256 ECDSA and SHA-256 of the device identity, on OpenSSL 3. Public keys
// travel as 64 bytes X then Y (big-endian); signatures as 64 bytes r then s.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace remote::identity {

using PublicKey = std::array<std::uint8_t, 64>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const noexcept;
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// Throws std::runtime_error "<step> (OpenSSL 0x<8 upper-case hex digits>)"
// with the oldest queued OpenSSL error (0 when none), and clears the queue.
[[noreturn]] void throw_openssl_error(std::string_view step);

// One-shot SHA-256. Failures read "Hash device data (OpenSSL 0x...)".
Digest sha256(std::span<const std::uint8_t> bytes);

// Imports 0x04 || X || Y as a P-256 public key. Returns null when the bytes
// are no point of the group (off the curve, coordinates out of range); other
// failures throw "Import P-256 public key (OpenSSL 0x...)".
EvpKey import_public_key(const PublicKey& key);

// Throws std::runtime_error(`message`) unless the key imports.
void require_valid_public_key(const PublicKey& key, std::string_view message);

// ECDSA P-256 over a 32-byte digest with a raw r || s signature, both of
// them a peer's bytes. True only for a valid signature; anything else (a key
// that is no point of the group, r or s of zero or not below the group order,
// a verification that lands on the point at infinity, any failure of OpenSSL
// on the way) is false. Never throws: a check of a peer's bytes can only
// refuse them.
bool verify_signature(const PublicKey& key, const Digest& digest, const Signature& signature) noexcept;

// Raw r || s (32 bytes each, zero-padded on the left) from a DER ECDSA
// signature and back. from_der returns false for malformed DER or values
// wider than 32 bytes.
bool signature_from_der(std::span<const std::uint8_t> der, Signature& out);
std::array<std::uint8_t, 72> signature_to_der(const Signature& raw, std::size_t& der_size);

}  // namespace remote::identity
