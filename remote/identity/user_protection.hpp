#pragma once
// Protection of secrets at rest for the current user: AES-256-GCM under a
// 32-byte user key. The caller's entropy is bound as associated data, so a
// blob made with other entropy or under another user's key does not open.
//
// Where the key is kept, decided once per key folder and process:
//  1. in the login keyring (Secret Service, see key_store.hpp), one item per
//     key folder: whoever copies the home folder gets no key with it;
//  2. else, when no keyring can be used (no session bus, no Secret Service,
//     a locked keyring that stays locked, no answer within 5 s), in the key
//     file "$XDG_CONFIG_HOME/Vorrine/user-protection.key" (~/.config when
//     unset), as strong only as its permissions: the folder must be 0700 and
//     the file 0600, both owned by the effective user, anything else is
//     refused.
// A key file found while the keyring can be used moves into the keyring:
// stored, read back, compared, then the file is renamed away, overwritten
// with zeros, synced and removed. From then on the marker
// "user-protection.keyring" in the key folder (no secret in it) says that the
// key lives in the keyring: while the keyring cannot be used, or has no item
// for this folder (another login, another machine), no key is available and
// none is made, so no sealed file is ever replaced under a new key. A key in
// both places that differs is an error; nothing is deleted then.
// Several processes may share the key folder, some of them without the
// keyring: every look at the key file, and every key file made, happens
// under the folder's lock after the marker was checked again. A process that
// read the key from the file before another one moved it keeps using it (it
// is the key now in the keyring). An all-zero key is never used.
// The folder's lock is a lock on the folder itself (nothing is written to
// take it), so a folder that cannot be written still opens the key in it.
// No secret is sealed under a key that a later start could miss: a new key
// in the keyring whose marker cannot be written leaves the keyring again
// and protect fails; a moved key file stays until the marker is written.
//
// Threads: any; the copies share one decision. Every protect and unprotect
// waits kFolderLockBound at most for other threads and processes (then
// ETIMEDOUT), plus its own keyring calls while the decision is made: the
// first one may show the unlock prompt (up to 2 minutes, outside the
// folder's lock), the others refuse prompts (5 s each at most). Once decided,
// keyring mode asks nobody and file mode only takes the folder's lock.
//
// Blob layout: "ZUP1", u32 LE description length (0..256), the description
// (UTF-8), a 12-byte nonce, the ciphertext, a 16-byte tag. The header is
// authenticated along with the entropy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/identity/key_store.hpp"
#include "remote/identity/secret_bytes.hpp"

namespace remote::identity {

inline constexpr std::size_t kUserKeySize = 32;
inline constexpr std::size_t kMaxDescriptionSize = 256;
inline constexpr std::size_t kBlobOverhead = 4 + 4 + 12 + 16;
// How long a use of the key waits for another process (or thread) that
// holds the key folder's lock.
inline constexpr std::chrono::milliseconds kFolderLockBound{5000};

// Seal and open with an explicit key (the format, without any file access).
// open_user_blob returns false when the blob is malformed or does not
// authenticate under this key and entropy.
std::vector<std::uint8_t> seal_user_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> entropy, std::string_view description);
bool open_user_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                    std::span<const std::uint8_t> entropy, SecretBytes& plaintext);

// The protection in force for one key folder.
struct ProtectionState {
    enum class Mode {
        unknown,  // not decided yet (no secret used so far)
        keyring,  // the key is in the login keyring
        file,     // the key file, because the keyring cannot be used
        blocked,  // no key is available: nothing opens and nothing is sealed
    };
    Mode mode = Mode::unknown;
    KeyStoreProblem problem = KeyStoreProblem::none;
    // Why, in the app's words (Korean); empty for keyring and unknown.
    std::string reason;
};

// "keyring", "file", "unavailable" or "" (unknown): the runner's status.
std::string_view protection_mode_name(ProtectionState::Mode mode);
// One Korean sentence or two for the settings and the runner's status.
std::string protection_text(const ProtectionState& state);

class UserProtection {
public:
    // The key folder of the current user (see above).
    static std::filesystem::path default_key_folder();

    // The login's keyring on the session bus; the decision about the folder
    // is shared by every UserProtection of this process for the same folder.
    explicit UserProtection(std::filesystem::path key_folder = default_key_folder());
    // With a key store of the caller's (tests); shared by this object's copies.
    UserProtection(std::filesystem::path key_folder, std::shared_ptr<KeyStore> store);

    const std::filesystem::path& key_path() const noexcept { return key_path_; }
    std::filesystem::path marker_path() const { return folder_ / "user-protection.keyring"; }

    // What is in force as of the last use that ended, without asking the
    // keyring; never waits for a use in progress.
    ProtectionState state() const;

    // Forgets every decision of this process that did not end with the key
    // in the keyring, so the next use asks the keyring again (the user may
    // have unlocked it meanwhile).
    static void retry_undecided();

    // Both return 0 on success or an errno value. protect creates the key
    // on first use; unprotect never creates it, and fails with EBADMSG for a
    // blob that is not ours (another key, other entropy, damaged or no key).
    // ETIMEDOUT: the folder's lock stayed taken for kFolderLockBound.
    int protect(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy,
                std::string_view description, std::vector<std::uint8_t>& blob) const;
    int unprotect(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy,
                  SecretBytes& plaintext) const;

    // The user's words (Korean) for a failure of protect or unprotect that
    // the user can act on (the folder's lock held too long, a key folder
    // that cannot be written); `otherwise` for any other.
    std::string failure_text(int err, std::string_view otherwise) const;

    struct Source;

private:
    // 0 with the key; ENOENT when there is none yet (create = false); ENOKEY
    // when the key lives where it cannot be reached now; else errno.
    int key(SecretBytes& key, bool create) const;
    int decide(Source& source, SecretBytes& key, bool create) const;
    int move_into_keyring(Source& source, SecretBytes& file_key) const;
    int make_in_keyring(Source& source, SecretBytes& key) const;
    // 0 when the key folder is there and ours alone (made when `create`);
    // ENOENT when absent; else errno.
    int open_folder(bool create) const;
    // File mode: the folder's lock, then key_from_file.
    int use_key_file(Source& source, SecretBytes& key, bool create) const;
    // File mode with the folder's lock held: ENOKEY once the marker exists
    // (unless this process holds the moved key), else load_key.
    int key_from_file(Source& source, SecretBytes& key, bool create) const;
    // The key file alone, in a checked folder, with the folder's lock held:
    // 0 with the key loaded; ENOENT when absent (create = false);
    // EKEYREVOKED for an all-zero key; else errno.
    int load_key(SecretBytes& key, bool create) const;

    std::filesystem::path folder_;
    std::filesystem::path key_path_;
    std::shared_ptr<Source> source_;
};

}  // namespace remote::identity
