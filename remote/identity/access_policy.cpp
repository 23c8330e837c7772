#include "remote/identity/access_policy.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "remote/common/bytes.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

std::span<const std::uint8_t> label_bytes() noexcept {
    return {reinterpret_cast<const std::uint8_t*>(kAccessSettingsLabel.data()), kAccessSettingsLabel.size()};
}

// A profile id in the settings: its length (u8), then its bytes.
std::string read_profile(ByteReader& in) {
    const std::size_t length = in.u8();
    const auto bytes = in.bytes(length);
    std::string id(bytes.begin(), bytes.end());
    check_profile_id(id);
    return id;
}

void write_profile(ByteWriter& out, const std::string& id) {
    out.u8(static_cast<std::uint8_t>(id.size()));
    out.text(id);
}

// PBKDF2-HMAC-SHA256 of the password bytes as given.
void derive_password_key(std::span<const std::uint8_t> password, const std::array<std::uint8_t, kPasswordSaltSize>& salt,
                         std::array<std::uint8_t, kPasswordKeySize>& key) {
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(kPasswordIterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(key.data(), key.size());
        fail(kDerivationFailedText);
    }
}

}  // namespace

void AccessSettings::wipe_secrets() noexcept {
    OPENSSL_cleanse(salt.data(), salt.size());
    OPENSSL_cleanse(derived_key.data(), derived_key.size());
}

void check_profile_id(std::string_view id) {
    if (id == "basic" || id == "view" || id == "full") return;
    constexpr std::string_view prefix = "custom-";
    if (id.size() == prefix.size() + 32 && id.substr(0, prefix.size()) == prefix &&
        std::all_of(id.begin() + prefix.size(), id.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return;
    }
    fail(kInvalidProfileText);
}

void check_password_rules(std::span<const std::uint8_t> password) {
    if (password.size() > kMaxPasswordBytes) fail(kPasswordTooLongText);
    const std::ptrdiff_t characters = remote::utf8_scalar_count(password);
    if (characters <= 0) fail(kPasswordUtf8Text);
    // The text is valid UTF-8 here, so 0xC2 is always a lead byte: C2 80..C2 9F
    // are U+0080..U+009F.
    bool control = false;
    for (std::size_t i = 0; i < password.size(); ++i) {
        const std::uint8_t b = password[i];
        if (b < 0x20 || b == 0x7F) control = true;
        if (b == 0xC2 && i + 1 < password.size() && password[i + 1] <= 0x9F) control = true;
    }
    if (static_cast<std::size_t>(characters) < kMinPasswordCharacters || control) fail(kPasswordRulesText);
}

AccessSettings parse_access_settings(std::span<const std::uint8_t> plaintext) {
    // Every read past the end is a truncated file; integers are little-endian.
    ByteReader in(plaintext, kAccessTruncatedText, ShortRead::runtime_error);
    if (!in.match(kAccessSettingsLabel)) fail(kAccessFormatText);
    AccessSettings settings;
    const std::uint8_t enabled = in.u8();
    if (enabled > 1) fail(kPasswordEnabledText);
    settings.password_enabled = enabled == 1;
    settings.password_profile = read_profile(in);
    in.copy_to(settings.salt);
    in.copy_to(settings.derived_key);
    settings.failed_attempts = in.u64_le();
    settings.lockout_until = static_cast<std::int64_t>(in.u64_le());
    if (settings.failed_attempts > kMaxFailedAttempts || settings.lockout_until < 0) fail(kAttemptStateText);
    const std::size_t count = in.u8();
    if (count > kMaxTrustedDevices) fail(kTooManyTrustedText);
    settings.trusted_devices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TrustedDevice device;
        in.copy_to(device.key);
        device.profile = read_profile(in);
        const bool duplicate = std::any_of(settings.trusted_devices.begin(), settings.trusted_devices.end(),
                                           [&](const TrustedDevice& d) { return d.key == device.key; });
        if (duplicate) fail(kDuplicateTrustedText);
        settings.trusted_devices.push_back(std::move(device));
    }
    if (!in.at_end()) fail(kTrailingDataText);
    return settings;
}

SecretBytes serialize_access_settings(const AccessSettings& settings) {
    check_profile_id(settings.password_profile);
    std::size_t size = kAccessSettingsLabel.size() + 2 + settings.password_profile.size() + kPasswordSaltSize +
                       kPasswordKeySize + 8 + 8 + 1;
    for (const TrustedDevice& device : settings.trusted_devices) {
        check_profile_id(device.profile);
        size += device.key.size() + 1 + device.profile.size();
    }
    // The loader refuses these; never write a file that cannot be read back.
    if (settings.trusted_devices.size() > kMaxTrustedDevices) fail(kTooManyTrustedText);
    if (settings.failed_attempts > kMaxFailedAttempts || settings.lockout_until < 0) fail(kAttemptStateText);

    SecretBytes out(size);
    // Written in place: a growing vector would leave copies of the key behind.
    ByteWriter w(out.span());
    w.text(kAccessSettingsLabel);
    w.u8(settings.password_enabled ? 1 : 0);
    write_profile(w, settings.password_profile);
    w.bytes(settings.salt);
    w.bytes(settings.derived_key);
    w.u64_le(settings.failed_attempts);
    w.u64_le(static_cast<std::uint64_t>(settings.lockout_until));
    w.u8(static_cast<std::uint8_t>(settings.trusted_devices.size()));
    for (const TrustedDevice& device : settings.trusted_devices) {
        w.bytes(device.key);
        write_profile(w, device.profile);
    }
    return out;
}

std::int64_t AccessPolicy::system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AccessPolicy::AccessPolicy(const fs::path& profile_folder, UserProtection protection, Clock clock)
    : path_(profile_folder / std::string(kAccessFileName)), protection_(std::move(protection)), clock_(std::move(clock)) {
    if (!fs::exists(path_)) return;  // throws filesystem_error naming "exists"
    const std::uintmax_t size = fs::file_size(path_);
    if (size < 1 || size > kMaxAccessFileSize) fail(kAccessFileSizeText);

    std::optional<std::vector<std::uint8_t>> blob;
    try {
        blob = read_bounded_file(path_, kMaxAccessFileSize);
    } catch (const std::exception&) {
        fail(kAccessReadText);
    }
    if (!blob || blob->empty()) fail(kAccessReadText);  // removed or emptied since the size check
    SecretBytes file(*blob);
    OPENSSL_cleanse(blob->data(), blob->size());

    SecretBytes plain;
    if (const int err = protection_.unprotect(file.span(), label_bytes(), plain); err != 0)
        fail(protection_.failure_text(err, kAccessUnlockText));
    settings_ = parse_access_settings(plain.span());
}

std::int64_t AccessPolicy::now() const {
    // Before 1970 counts as 1970; the top is kept clear of overflow when the lockout is added.
    return std::clamp<std::int64_t>(clock_(), 0, std::numeric_limits<std::int64_t>::max() - kLockoutSeconds);
}

AccessSettings AccessPolicy::settings() const {
    std::lock_guard guard(lock_);
    AccessSettings copy;
    copy.password_enabled = settings_.password_enabled;
    copy.password_profile = settings_.password_profile;
    copy.trusted_devices = settings_.trusted_devices;
    return copy;
}

std::optional<AccessGrant> AccessPolicy::grant_for_profile(const std::string& profile) const {
    const auto control = control_.find(profile);
    if (control == control_.end()) return std::nullopt;
    AccessGrant grant;
    grant.profile = profile;
    grant.allow_control = control->second;
    grant.generation = generation_;
    if (const auto it = clipboard_.find(profile); it != clipboard_.end()) grant.allow_clipboard = it->second;
    if (const auto it = permissions_.find(profile); it != permissions_.end()) grant.system_permissions = it->second;
    return grant;
}

void AccessPolicy::save(const AccessSettings& settings) const {
    const SecretBytes plain = serialize_access_settings(settings);
    std::vector<std::uint8_t> blob;
    if (const int err = protection_.protect(plain.span(), label_bytes(), kAccessSettingsDescription, blob); err != 0)
        fail(protection_.failure_text(err, kAccessProtectText));
    struct Wipe {
        std::vector<std::uint8_t>& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{blob};
    try {
        write_file_atomically(path_, blob, true);
    } catch (const FileError& e) {
        if (e.step() == file_step::kTempName || e.step() == file_step::kCreateTemp) fail(kAccessCreateText);
        // Only the folder flush failed: the new file is already in place.
        if (e.step() != file_step::kFlushFolder) fail(kAccessSaveText);
    }
}

void AccessPolicy::set_password(std::span<const std::uint8_t> password, std::string_view profile) {
    check_password_rules(password);
    std::lock_guard guard(lock_);
    const std::string id(profile);
    if (!grant_for_profile(id)) fail(kUnknownProfileText);

    AccessSettings copy = settings_;
    if (RAND_bytes(copy.salt.data(), static_cast<int>(copy.salt.size())) != 1) {
        ERR_clear_error();
        fail(kDerivationFailedText);
    }
    derive_password_key(password, copy.salt, copy.derived_key);
    copy.password_enabled = true;
    copy.password_profile = id;
    copy.failed_attempts = 0;
    copy.lockout_until = 0;
    save(copy);
    settings_ = copy;
    ++generation_;
}

void AccessPolicy::clear_password() {
    std::lock_guard guard(lock_);
    AccessSettings copy = settings_;
    copy.password_enabled = false;
    copy.wipe_secrets();
    copy.failed_attempts = 0;
    copy.lockout_until = 0;
    save(copy);
    settings_ = copy;
    ++generation_;
}

PasswordVerification AccessPolicy::verify_password(std::span<const std::uint8_t> password) {
    std::lock_guard guard(lock_);
    if (!settings_.password_enabled || !control_.contains(settings_.password_profile)) {
        return {PasswordCheck::unavailable, std::nullopt};
    }
    const std::int64_t time = now();
    if (settings_.lockout_until > time + kLockoutSeconds) {
        // The wall clock was set back: a lockout never lasts longer than its
        // own length from now, or the owner could be locked out for days.
        AccessSettings copy = settings_;
        copy.lockout_until = time + kLockoutSeconds;
        save(copy);
        settings_ = copy;
    }
    if (time < settings_.lockout_until) return {PasswordCheck::locked_out, std::nullopt};
    if (password.empty() || password.size() > kMaxPasswordBytes) fail(kPasswordPacketSizeText);

    bool right = false;
    {
        std::array<std::uint8_t, kPasswordKeySize> derived{};
        struct Wipe {
            std::array<std::uint8_t, kPasswordKeySize>& key;
            ~Wipe() { OPENSSL_cleanse(key.data(), key.size()); }
        } wipe{derived};
        derive_password_key(password, settings_.salt, derived);
        right = CRYPTO_memcmp(derived.data(), settings_.derived_key.data(), derived.size()) == 0;
    }

    AccessSettings copy = settings_;
    if (right) {
        copy.failed_attempts = 0;
        copy.lockout_until = 0;
    } else if (++copy.failed_attempts > kMaxFailedAttempts) {
        copy.failed_attempts = 0;
        copy.lockout_until = now() + kLockoutSeconds;
    }
    save(copy);
    settings_ = copy;
    if (!right) return {PasswordCheck::wrong, std::nullopt};
    return {PasswordCheck::correct, grant_for_profile(settings_.password_profile)};
}

void AccessPolicy::trust_device(const PublicKey& key, std::string_view profile) {
    std::lock_guard guard(lock_);
    const std::string id(profile);
    if (!grant_for_profile(id)) fail(kUnknownProfileText);
    AccessSettings copy = settings_;
    const auto it = std::find_if(copy.trusted_devices.begin(), copy.trusted_devices.end(),
                                 [&](const TrustedDevice& d) { return d.key == key; });
    if (it != copy.trusted_devices.end()) {
        it->profile = id;
    } else {
        if (copy.trusted_devices.size() >= kMaxTrustedDevices) fail(kTrustedLimitText);
        copy.trusted_devices.push_back({key, id});
    }
    save(copy);
    settings_ = copy;
    ++generation_;
}

void AccessPolicy::untrust_device(const PublicKey& key) {
    std::lock_guard guard(lock_);
    AccessSettings copy = settings_;
    std::erase_if(copy.trusted_devices, [&](const TrustedDevice& d) { return d.key == key; });
    save(copy);
    settings_ = copy;
    ++generation_;
}

std::optional<AccessGrant> AccessPolicy::grant_for_device(const PublicKey& key) const {
    std::lock_guard guard(lock_);
    for (const TrustedDevice& device : settings_.trusted_devices) {
        if (device.key == key) return grant_for_profile(device.profile);
    }
    return std::nullopt;
}

bool AccessPolicy::still_grants(const AccessGrant& grant) const {
    std::lock_guard guard(lock_);
    return grant.generation == generation_ && control_.contains(grant.profile);
}

void AccessPolicy::configure_profiles(ControlTable control, ClipboardTable clipboard, PermissionTable permissions) {
    for (const auto& entry : control) check_profile_id(entry.first);
    for (const auto& [id, allowed] : clipboard) {
        if (!control.contains(id)) fail(kUnknownClipboardProfileText);
    }
    if (const auto it = clipboard.find("view"); it != clipboard.end() && it->second) fail(kViewClipboardText);
    for (const auto& [id, bits] : permissions) {
        if (!control.contains(id) || (bits & ~kSystemPermissionMask) != 0 || (id == "view" && bits != 0)) {
            fail(kInvalidPermissionsText);
        }
    }

    std::lock_guard guard(lock_);
    if (control == control_ && clipboard == clipboard_ && permissions == permissions_) return;
    control_ = std::move(control);
    clipboard_ = std::move(clipboard);
    permissions_ = std::move(permissions);
    ++generation_;
}

}  // namespace remote::identity
