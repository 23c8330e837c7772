#pragma once
// The device's long-lived P-256 key pair, kept in "device-key.dpapi" in the
// profile folder and protected for the current user (UserProtection).
//
// File layout (little-endian, at most 16384 bytes): "RCID0004", u32 n (not 0),
// then n bytes of protected blob whose plaintext is the 104-byte private key
// record "ECS2", u32 32, X, Y, d (big-endian coordinates).
//
// Read-only after construction: signing from several threads needs no lock.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/identity/p256.hpp"
#include "remote/identity/secret_bytes.hpp"
#include "remote/identity/user_protection.hpp"

namespace remote::identity {

inline constexpr std::string_view kDeviceKeyFileName = "device-key.dpapi";
inline constexpr std::size_t kDeviceKeyFileLimit = 16384;
inline constexpr std::size_t kPrivateKeyRecordSize = 104;

// Texts of the key-file reader, in the order it checks.
inline constexpr std::string_view kKeyFileCorruptText = "Unsupported or corrupt device identity file";
inline constexpr std::string_view kKeyFileLengthText = "Device identity payload length is invalid";
inline constexpr std::string_view kUnprotectKeyStep = "Unprotect device key for current user";
inline constexpr std::string_view kKeyRecordSizeText = "Protected device key has an invalid size";
inline constexpr std::string_view kKeyRecordFormatText = "Protected device key has an unsupported format";
inline constexpr std::string_view kImportKeyStep = "Import protected P-256 device key";

// The entropy the key file is protected with (fixed for every build).
std::span<const std::uint8_t> device_key_entropy() noexcept;
// The protected blob's description.
std::string_view device_key_description() noexcept;

class DeviceIdentity {
public:
    // Loads the key from the profile folder, or creates and stores it once.
    // A corrupt or foreign key file is never replaced: construction fails.
    explicit DeviceIdentity(const std::filesystem::path& profile_folder,
                            const UserProtection& protection = UserProtection());

    DeviceIdentity(const DeviceIdentity&) = delete;
    DeviceIdentity& operator=(const DeviceIdentity&) = delete;

    const PublicKey& public_key() const noexcept { return public_key_; }
    std::string device_code() const;
    Signature sign(const Digest& digest) const;

private:
    void load(std::span<const std::uint8_t> file, const UserProtection& protection);
    void create(const std::filesystem::path& path, const UserProtection& protection);

    EvpKey key_;
    PublicKey public_key_{};
};

// The key file's header checks; returns the protected blob that follows.
std::span<const std::uint8_t> device_key_blob(std::span<const std::uint8_t> file);
// The private-key record's checks, then its import with a check that d
// belongs to (X, Y).
EvpKey import_private_key_record(std::span<const std::uint8_t> record);

// The 104-byte private-key record from d (32 bytes), with X and Y derived
// from it. Throws for a scalar outside 1..n-1. For stored keys and tests.
SecretBytes private_key_record_from_scalar(std::span<const std::uint8_t> d);

}  // namespace remote::identity
