#include "remote/identity/p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace remote::identity {

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

void throw_openssl_error(std::string_view step) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lX", code & 0xFFFFFFFFUL);
    throw std::runtime_error(std::string(step) + " (OpenSSL 0x" + hex + ")");
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest out{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 || size != out.size()) {
        throw_openssl_error("Hash device data");
    }
    return out;
}

namespace {

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct SigDeleter {
    void operator()(ECDSA_SIG* sig) const noexcept { ECDSA_SIG_free(sig); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SigDeleter>;

}  // namespace

EvpKey import_public_key(const PublicKey& key) {
    std::array<std::uint8_t, 65> encoded{};
    encoded[0] = 0x04;
    std::copy(key.begin(), key.end(), encoded.begin() + 1);

    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) throw_openssl_error("Import P-256 public key");
    EVP_PKEY* raw = nullptr;
    // fromdata decodes the point and refuses one that is not on the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    EvpKey imported(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, imported.get(), nullptr));
    if (!check) throw_openssl_error("Import P-256 public key");
    if (EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return imported;
}

void require_valid_public_key(const PublicKey& key, std::string_view message) {
    if (!import_public_key(key)) throw std::runtime_error(std::string(message));
}

bool signature_from_der(std::span<const std::uint8_t> der, Signature& out) {
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig || p != der.data() + der.size()) {
        ERR_clear_error();
        return false;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    if (BN_is_negative(r) || BN_is_negative(s) || BN_bn2binpad(r, out.data(), 32) != 32 ||
        BN_bn2binpad(s, out.data() + 32, 32) != 32) {
        ERR_clear_error();
        return false;
    }
    return true;
}

std::array<std::uint8_t, 72> signature_to_der(const Signature& raw, std::size_t& der_size) {
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw_openssl_error("Encode P-256 signature");
    }
    std::array<std::uint8_t, 72> der{};
    unsigned char* p = der.data();
    // Two INTEGERs of at most 33 bytes each plus headers: at most 72 bytes.
    const int size = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (size <= 0 || size > static_cast<int>(der.size()) || i2d_ECDSA_SIG(sig.get(), &p) != size) {
        throw_openssl_error("Encode P-256 signature");
    }
    der_size = static_cast<std::size_t>(size);
    return der;
}

bool verify_signature(const PublicKey& key, const Digest& digest, const Signature& signature) noexcept {
    // Key and signature are the peer's bytes: whatever OpenSSL makes of them
    // short of a valid signature (a key off the curve, r or s of zero or not
    // below the group order, a sum that lands on the point at infinity, or a
    // failure of its own on the way) means this signature does not verify.
    try {
        const EvpKey imported = import_public_key(key);
        if (!imported) return false;
        std::size_t der_size = 0;
        const auto der = signature_to_der(signature, der_size);
        const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, imported.get(), nullptr));
        const bool valid = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                           EVP_PKEY_verify(ctx.get(), der.data(), der_size, digest.data(), digest.size()) == 1;
        ERR_clear_error();
        return valid;
    } catch (...) {
        ERR_clear_error();
        return false;
    }
}

}  // namespace remote::identity
