#include "remote/identity/device_identity.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "remote/common/bytes.hpp"
#include "remote/common/errors.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntropy = "zerav device identity key entropy";
static_assert(kEntropy.size() == 33);
constexpr std::string_view kDescription = "Zerav device identity private key";
static_assert(kDescription.size() == 33);

constexpr std::uint8_t kFileMagic[8] = {'R', 'C', 'I', 'D', '0', '0', '0', '4'};
constexpr std::uint32_t kPrivateMagic = 0x32534345;  // "ECS2"

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct BnDeleter {
    void operator()(BIGNUM* bn) const noexcept { BN_clear_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct GroupDeleter {
    void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PointDeleter {
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
struct BnCtxDeleter {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};

// Private-key record: "ECS2" and the scalar size 32 (u32 little-endian
// each), the public point X, Y (32 bytes each), then the scalar d (32 bytes),
// the numbers big-endian as OpenSSL gives them.
constexpr std::uint32_t kScalarSize = 32;

// Writes the record's magic, scalar size and public point in place and
// returns the bytes left for the scalar.
std::span<std::uint8_t> write_record_start(SecretBytes& record, std::span<const std::uint8_t> point) {
    ByteWriter writer(record.span());
    writer.u32_le(kPrivateMagic);
    writer.u32_le(kScalarSize);
    writer.bytes(point);
    return record.span().subspan(writer.written());
}

// Imports the record's key pair and checks that d really belongs to (X, Y).
EvpKey import_checked_record(std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar) {
    std::array<std::uint8_t, 65> pub{};
    pub[0] = 0x04;
    std::copy(point.begin(), point.end(), pub.begin() + 1);
    Bn d(BN_secure_new());
    if (!d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) throw_openssl_error(kImportKeyStep);

    // Build the parameters by hand so the scalar never sits in a copy we do not wipe.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        (params = OSSL_PARAM_BLD_to_param(bld)) == nullptr) {
        OSSL_PARAM_BLD_free(bld);
        throw_openssl_error(kImportKeyStep);
    }
    OSSL_PARAM_BLD_free(bld);
    struct ParamsFree {
        OSSL_PARAM* p;
        // The scalar sits in the secure block, which OSSL_PARAM_free wipes.
        ~ParamsFree() { OSSL_PARAM_free(p); }
    } params_guard{params};

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1) {
        throw_openssl_error(kImportKeyStep);
    }
    EvpKey key(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The pairwise check recomputes d·G and compares it with (X, Y).
    if (!check || EVP_PKEY_public_check(check.get()) != 1 || EVP_PKEY_pairwise_check(check.get()) != 1) {
        throw_openssl_error(kImportKeyStep);
    }
    return key;
}

PublicKey export_public_key(EVP_PKEY* key) {
    std::array<std::uint8_t, 65> encoded{};
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, encoded.data(), encoded.size(),
                                        &size) != 1) {
        throw_openssl_error("Export P-256 public key");
    }
    if (size != 65 || encoded[0] != 0x04) throw std::runtime_error("OpenSSL returned an unexpected public-key format");
    PublicKey out{};
    std::copy(encoded.begin() + 1, encoded.end(), out.begin());
    return out;
}

}  // namespace

std::span<const std::uint8_t> device_key_entropy() noexcept {
    return {reinterpret_cast<const std::uint8_t*>(kEntropy.data()), kEntropy.size()};
}

std::string_view device_key_description() noexcept { return kDescription; }

SecretBytes private_key_record_from_scalar(std::span<const std::uint8_t> d_bytes) {
    std::unique_ptr<EC_GROUP, GroupDeleter> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BN_CTX, BnCtxDeleter> bn_ctx(BN_CTX_new());
    Bn d(BN_secure_new());
    if (!group || !bn_ctx || !d || !BN_bin2bn(d_bytes.data(), static_cast<int>(d_bytes.size()), d.get())) {
        throw_openssl_error("Derive P-256 public key");
    }
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        throw std::invalid_argument("P-256 private scalar is out of range");
    }
    std::unique_ptr<EC_POINT, PointDeleter> point(EC_POINT_new(group.get()));
    SecretBytes record(kPrivateKeyRecordSize);
    std::array<std::uint8_t, 65> pub{};
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(),
                           bn_ctx.get()) != pub.size()) {
        throw_openssl_error("Derive P-256 public key");
    }
    const auto scalar = write_record_start(record, std::span(pub).subspan(1));
    if (BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(scalar.size())) != static_cast<int>(kScalarSize)) {
        throw_openssl_error("Derive P-256 public key");
    }
    return record;
}

DeviceIdentity::DeviceIdentity(const fs::path& profile_folder, const UserProtection& protection) {
    create_private_directories(profile_folder);
    const fs::path path = profile_folder / std::string(kDeviceKeyFileName);
    const auto file = read_bounded_file(path, kDeviceKeyFileLimit);
    if (file) {
        load(*file, protection);
    } else {
        create(path, protection);
    }
    public_key_ = export_public_key(key_.get());
}

std::span<const std::uint8_t> device_key_blob(std::span<const std::uint8_t> file) {
    // File: magic, blob length n (u32 little-endian), then the n-byte blob.
    ByteReader in(file, kKeyFileCorruptText, ShortRead::runtime_error);
    const bool magic_matches = in.match(kFileMagic);
    const std::uint32_t n = in.u32_le();
    if (!magic_matches) throw std::runtime_error(std::string(kKeyFileCorruptText));
    if (n == 0 || n != in.remaining()) throw std::runtime_error(std::string(kKeyFileLengthText));
    return in.rest();
}

EvpKey import_private_key_record(std::span<const std::uint8_t> record) {
    if (record.size() != kPrivateKeyRecordSize) throw std::runtime_error(std::string(kKeyRecordSizeText));
    ByteReader in(record, kKeyRecordSizeText, ShortRead::runtime_error);
    const std::uint32_t magic = in.u32_le();
    const std::uint32_t scalar_size = in.u32_le();
    if (magic != kPrivateMagic || scalar_size != kScalarSize) {
        throw std::runtime_error(std::string(kKeyRecordFormatText));
    }
    const auto point = in.bytes(64);
    return import_checked_record(point, in.bytes(kScalarSize));
}

void DeviceIdentity::load(std::span<const std::uint8_t> file, const UserProtection& protection) {
    const auto blob = device_key_blob(file);
    SecretBytes record;
    if (const int err = protection.unprotect(blob, device_key_entropy(), record); err != 0) {
        if (const std::string text = protection.failure_text(err, ""); !text.empty()) throw std::runtime_error(text);
        remote::throw_errno_failure(kUnprotectKeyStep, err);
    }
    key_ = import_private_key_record(record.span());
}

void DeviceIdentity::create(const fs::path& path, const UserProtection& protection) {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!raw) throw_openssl_error("Generate P-256 device key");
    EvpKey key(raw);

    SecretBytes record(kPrivateKeyRecordSize);
    const auto scalar = write_record_start(record, export_public_key(key.get()));
    BIGNUM* d_raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d_raw) != 1) {
        throw_openssl_error("Export private key for user protection");
    }
    Bn d(d_raw);
    if (BN_bn2binpad(d.get(), scalar.data(), static_cast<int>(scalar.size())) != static_cast<int>(kScalarSize)) {
        throw std::runtime_error("OpenSSL returned an unexpected private-key size");
    }

    std::vector<std::uint8_t> blob;
    if (const int err = protection.protect(record.span(), device_key_entropy(), kDescription, blob); err != 0) {
        if (const std::string text = protection.failure_text(err, ""); !text.empty()) throw std::runtime_error(text);
        remote::throw_errno_failure("Protect device key for current user", err);
    }
    std::vector<std::uint8_t> file;
    ByteWriter writer(file);
    writer.bytes(kFileMagic);
    writer.u32_le(static_cast<std::uint32_t>(blob.size()));
    writer.bytes(blob);
    // Never replace: should another process have stored a key meanwhile,
    // this fails rather than overwrite that device's identity.
    write_file_atomically(path, file, false);
    key_ = std::move(key);
}

std::string DeviceIdentity::device_code() const { return identity::device_code(public_key_); }

Signature DeviceIdentity::sign(const Digest& digest) const {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    std::array<std::uint8_t, 80> der{};
    std::size_t der_size = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &der_size, digest.data(), digest.size()) != 1) {
        throw_openssl_error("Sign device authentication digest");
    }
    Signature out{};
    if (!signature_from_der(std::span(der.data(), der_size), out)) {
        throw std::runtime_error("OpenSSL returned an unexpected P-256 signature size");
    }
    return out;
}

}  // namespace remote::identity
