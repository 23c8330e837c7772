#pragma once
// Unattended access on the host: the device password (PBKDF2-HMAC-SHA256 with
// a failed-attempt counter and a lockout), the trusted devices, and the
// permission-profile tables the app sends. A grant carries the policy's
// generation; every change of settings or tables raises it, so grants read
// before the change stop being valid.
//
// The stored part lives in "access.dpapi" in the profile folder: nothing but
// the per-user protected blob (1..65536 bytes) of this plaintext
// (little-endian, no gaps):
//
//   14  label kAccessSettingsLabel (also the protection's entropy)
//    1  password enabled, 0 or 1
//    1  L, then L bytes: the password profile id
//   16  salt
//   32  derived key
//    8  failed attempts, u64, 0..4
//    8  lockout until, i64 seconds since 1970, not negative
//    1  N (0..50), then N times: 64-byte key, 1-byte length M, M bytes profile id
//
// Nothing may follow the last entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/identity/p256.hpp"
#include "remote/identity/secret_bytes.hpp"
#include "remote/identity/user_protection.hpp"

namespace remote::identity {

inline constexpr std::string_view kAccessFileName = "access.dpapi";
inline constexpr std::string_view kAccessSettingsLabel = "ZERAV-ACCESS-1";
static_assert(kAccessSettingsLabel.size() == 14);
inline constexpr std::string_view kAccessSettingsDescription = "Zerav device access";
static_assert(kAccessSettingsDescription.size() == 19);

inline constexpr std::size_t kMaxAccessFileSize = 65536;
inline constexpr std::size_t kMaxTrustedDevices = 50;
inline constexpr std::size_t kMaxPasswordBytes = 256;
inline constexpr std::size_t kMinPasswordCharacters = 8;
inline constexpr std::size_t kPasswordSaltSize = 16;
inline constexpr std::size_t kPasswordKeySize = 32;
inline constexpr std::uint32_t kPasswordIterations = 600000;
inline constexpr std::uint64_t kMaxFailedAttempts = 4;  // the fifth wrong password locks
inline constexpr std::int64_t kLockoutSeconds = 60;
inline constexpr std::uint32_t kSystemPermissionMask = 0xFB;

// Failure texts (all std::runtime_error).
inline constexpr std::string_view kInvalidProfileText = "Invalid unattended permission profile";
inline constexpr std::string_view kUnknownProfileText = "Unknown access profile";
inline constexpr std::string_view kUnknownClipboardProfileText = "Unknown clipboard profile";
inline constexpr std::string_view kViewClipboardText = "View profile cannot grant clipboard access";
inline constexpr std::string_view kInvalidPermissionsText = "Invalid system permissions";
inline constexpr std::string_view kTrustedLimitText = "Trusted-device limit reached";
inline constexpr std::string_view kPasswordTooLongText = "Password exceeds 256 UTF-8 bytes";
inline constexpr std::string_view kPasswordUtf8Text = "Password must be valid UTF-8";
inline constexpr std::string_view kPasswordRulesText =
    "Password requires at least 8 characters without control characters";
inline constexpr std::string_view kPasswordPacketSizeText = "Invalid password packet size";
inline constexpr std::string_view kDerivationFailedText = "OpenSSL credential derivation failed";
inline constexpr std::string_view kAccessFileSizeText = "Invalid unattended settings file size";
inline constexpr std::string_view kAccessReadText = "Cannot read unattended settings";
inline constexpr std::string_view kAccessUnlockText = "Cannot unlock device-local access settings";
inline constexpr std::string_view kAccessTruncatedText = "Truncated unattended settings";
inline constexpr std::string_view kAccessFormatText = "Unsupported unattended settings format";
inline constexpr std::string_view kPasswordEnabledText = "Invalid password-enabled setting";
inline constexpr std::string_view kAttemptStateText = "Invalid credential attempt state";
inline constexpr std::string_view kTooManyTrustedText = "Too many trusted devices";
inline constexpr std::string_view kDuplicateTrustedText = "Duplicate trusted device";
inline constexpr std::string_view kTrailingDataText = "Unexpected unattended settings data";
inline constexpr std::string_view kAccessProtectText = "Cannot protect unattended settings";
inline constexpr std::string_view kAccessCreateText = "Cannot create protected access settings";
inline constexpr std::string_view kAccessSaveText = "Cannot save protected access settings";

struct TrustedDevice {
    PublicKey key{};
    std::string profile;
    bool operator==(const TrustedDevice&) const = default;
};

// The stored settings. Only the first three fields ever leave the policy;
// the salt and the derived key are wiped whenever a record is destroyed.
struct AccessSettings {
    bool password_enabled = false;
    std::string password_profile = "basic";
    std::vector<TrustedDevice> trusted_devices;
    std::array<std::uint8_t, kPasswordSaltSize> salt{};
    std::array<std::uint8_t, kPasswordKeySize> derived_key{};
    std::uint64_t failed_attempts = 0;
    std::int64_t lockout_until = 0;  // seconds since 1970; 0 when none

    AccessSettings() = default;
    AccessSettings(const AccessSettings&) = default;
    AccessSettings& operator=(const AccessSettings&) = default;
    ~AccessSettings() { wipe_secrets(); }
    void wipe_secrets() noexcept;
};

struct AccessGrant {
    std::string profile;
    bool allow_control = false;
    std::uint64_t generation = 0;
    bool allow_clipboard = false;
    std::uint32_t system_permissions = 0;  // bits within 0xFB
    bool operator==(const AccessGrant&) const = default;
};

// Result of a password check; also the payload of the unattended result message.
enum class PasswordCheck : std::uint8_t {
    correct = 0,      // a grant comes with it
    wrong = 1,
    unavailable = 2,  // no password, or its profile is not configured
    locked_out = 3,
};

struct PasswordVerification {
    PasswordCheck result = PasswordCheck::unavailable;
    std::optional<AccessGrant> grant;  // present exactly for correct
};

// "basic", "view", "full", or "custom-" and 32 lower-case hex digits; else
// throws std::runtime_error kInvalidProfileText.
void check_profile_id(std::string_view id);

// At most 256 bytes of strict UTF-8, at least 8 code points, none of them in
// U+0000..U+001F or U+007F..U+009F. Throws std::runtime_error with the
// password texts above. Works on the caller's bytes without copying them.
void check_password_rules(std::span<const std::uint8_t> password);

// The plaintext codec of the stored file. parse throws std::runtime_error
// with the load texts above; serialize checks the profile ids again.
AccessSettings parse_access_settings(std::span<const std::uint8_t> plaintext);
SecretBytes serialize_access_settings(const AccessSettings& settings);

class AccessPolicy {
public:
    // Seconds since 1970-01-01 UTC.
    using Clock = std::function<std::int64_t()>;
    static std::int64_t system_seconds();

    using ControlTable = std::map<std::string, bool>;
    using ClipboardTable = std::map<std::string, bool>;
    using PermissionTable = std::map<std::string, std::uint32_t>;

    // Defaults, then "access.dpapi" in the folder when it exists. A damaged
    // or foreign file throws and is left as it is.
    explicit AccessPolicy(const std::filesystem::path& profile_folder, UserProtection protection = UserProtection(),
                          Clock clock = &AccessPolicy::system_seconds);

    AccessPolicy(const AccessPolicy&) = delete;
    AccessPolicy& operator=(const AccessPolicy&) = delete;

    // Password enabled, password profile and trusted devices; the salt, the
    // key and the attempt state stay zero in the copy.
    AccessSettings settings() const;

    void set_password(std::span<const std::uint8_t> password, std::string_view profile);
    void set_password(std::string_view password, std::string_view profile) {
        set_password(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), profile);
    }
    void clear_password();

    // Outcomes 1..3 are results; only a bad size, a failed derivation or a
    // failed save throw (and then the attempt is not counted).
    PasswordVerification verify_password(std::span<const std::uint8_t> password);
    PasswordVerification verify_password(std::string_view password) {
        return verify_password(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    }

    void trust_device(const PublicKey& key, std::string_view profile);
    void untrust_device(const PublicKey& key);
    std::optional<AccessGrant> grant_for_device(const PublicKey& key) const;
    bool still_grants(const AccessGrant& grant) const;

    void configure_profiles(ControlTable control, ClipboardTable clipboard, PermissionTable permissions);

private:
    std::optional<AccessGrant> grant_for_profile(const std::string& profile) const;  // lock held
    void save(const AccessSettings& settings) const;                               // lock held
    std::int64_t now() const;

    mutable std::mutex lock_;
    AccessSettings settings_;
    std::filesystem::path path_;
    UserProtection protection_;
    Clock clock_;
    ControlTable control_;
    ClipboardTable clipboard_;
    PermissionTable permissions_;
    std::uint64_t generation_ = 1;
};

}  // namespace remote::identity
