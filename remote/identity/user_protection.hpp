#pragma once
// Protection of secrets at rest for the current user: AES-256-GCM under a
// 32-byte key kept in "$XDG_CONFIG_HOME/Vorrine/user-protection.key"
// (~/.config when unset). The folder must be 0700 and the file 0600, both
// owned by the effective user; anything else is refused. The caller's entropy
// is bound as associated data, so a blob made with other entropy or under
// another user's key does not open.
//
// The protection is only as strong as the key file's permissions: whoever can
// read that file (the user, root, a backup) can open every blob. It is not
// tied to the login secret.
//
// Blob layout: "ZUP1", u32 LE description length (0..256), the description
// (UTF-8), a 12-byte nonce, the ciphertext, a 16-byte tag. The header is
// authenticated along with the entropy.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "remote/identity/secret_bytes.hpp"

namespace remote::identity {

inline constexpr std::size_t kUserKeySize = 32;
inline constexpr std::size_t kMaxDescriptionSize = 256;
inline constexpr std::size_t kBlobOverhead = 4 + 4 + 12 + 16;

// Seal and open with an explicit key (the format, without any file access).
// open_user_blob returns false when the blob is malformed or does not
// authenticate under this key and entropy.
std::vector<std::uint8_t> seal_user_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> entropy, std::string_view description);
bool open_user_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                    std::span<const std::uint8_t> entropy, SecretBytes& plaintext);

class UserProtection {
public:
    // The key folder of the current user (see above).
    static std::filesystem::path default_key_folder();

    explicit UserProtection(std::filesystem::path key_folder = default_key_folder());

    const std::filesystem::path& key_path() const noexcept { return key_path_; }

    // Both return 0 on success or an errno value. protect creates the key
    // on first use; unprotect never creates it, and fails with EBADMSG for a
    // blob that is not ours (another key, other entropy, damaged or no key).
    int protect(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy,
                std::string_view description, std::vector<std::uint8_t>& blob) const;
    int unprotect(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy,
                  SecretBytes& plaintext) const;

private:
    // 0 with the key loaded; ENOENT when absent (create = false); else errno.
    int load_key(SecretBytes& key, bool create) const;

    std::filesystem::path folder_;
    std::filesystem::path key_path_;
};

}  // namespace remote::identity
