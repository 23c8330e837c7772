#pragma once
// The test server's own cryptography, on OpenSSL EVP directly (never the
// product's p256 code, so a mistake there cannot pass both sides): Base64url,
// SHA-256, HMAC, P-256 keys, ES256 signatures with raw r || s.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace remote::test_server {

std::string base64url(std::string_view bytes);              // no padding
std::string base64_standard(std::string_view bytes);        // with padding
std::optional<std::string> base64url_decode(std::string_view text);  // padding optional
std::string random_bytes(std::size_t count);
std::string sha256(std::string_view bytes);                  // 32 raw bytes
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string hex(std::string_view bytes);                     // lower-case

// A P-256 key pair made at start.
class EcKey {
public:
    EcKey();
    ~EcKey();
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;

    // 64 bytes X then Y.
    const std::string& public_xy() const { return public_xy_; }
    // ES256: ECDSA P-256 with SHA-256 over the message, 64 bytes r then s.
    std::string sign(std::string_view message) const;

private:
    EVP_PKEY* key_ = nullptr;
    std::string public_xy_;
};

// Checks an ES256 signature (64 bytes r then s) over the message with a public
// key of 64 bytes X then Y. False for a key off the curve or a bad signature.
bool es256_verify(std::string_view public_xy, std::string_view message, std::string_view signature);

}  // namespace remote::test_server
