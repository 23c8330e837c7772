#include "remote/identity/identity_session.hpp"

#include <unistd.h>

#include <cerrno>
#include <openssl/crypto.h>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntropy = "zerav talvo session entropy 1";
static_assert(kEntropy.size() == 29);
constexpr std::string_view kDescription = "Zerav Talvo login";
static_assert(kDescription.size() == 17);

std::span<const std::uint8_t> entropy() noexcept {
    return {reinterpret_cast<const std::uint8_t*>(kEntropy.data()), kEntropy.size()};
}

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

}  // namespace

fs::path identity_session_path(const fs::path& profile_folder) {
    return profile_folder / std::string(kIdentitySessionFileName);
}

std::string read_identity_session(const fs::path& profile_folder, const UserProtection& protection) {
    const fs::path path = identity_session_path(profile_folder);
    if (!fs::exists(path)) return {};  // throws filesystem_error naming "exists"
    const std::uintmax_t size = fs::file_size(path);
    if (size < 1 || size > kMaxIdentitySessionFileSize) fail(kSessionInvalidText);

    std::optional<std::vector<std::uint8_t>> blob;
    try {
        blob = read_bounded_file(path, kMaxIdentitySessionFileSize);
    } catch (const std::exception&) {
        fail(kSessionReadText);
    }
    // Removed or emptied after the size check.
    if (!blob) fail(kSessionReadText);
    if (blob->empty()) fail(kSessionInvalidText);

    SecretBytes plain;
    if (const int err = protection.unprotect(*blob, entropy(), plain); err != 0)
        fail(protection.failure_text(err, kSessionUnlockText));
    if (plain.empty() || plain.size() > kMaxIdentitySessionSize) fail(kSessionInvalidText);
    return std::string(reinterpret_cast<const char*>(plain.data()), plain.size());
}

void write_identity_session(const fs::path& profile_folder, std::string_view session,
                            const UserProtection& protection) {
    if (session.empty() || session.size() > kMaxIdentitySessionSize) {
        throw std::invalid_argument(std::string(kSessionSizeText));
    }
    std::vector<std::uint8_t> blob;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(session.data()), session.size());
    if (const int err = protection.protect(bytes, entropy(), kDescription, blob); err != 0)
        fail(protection.failure_text(err, kSessionProtectText));
    struct Wipe {
        std::vector<std::uint8_t>& b;
        ~Wipe() { OPENSSL_cleanse(b.data(), b.size()); }
    } wipe{blob};
    try {
        create_private_directories(profile_folder);
        write_file_atomically(identity_session_path(profile_folder), blob, true);
    } catch (const FileError& e) {
        if (e.step() == file_step::kTempName || e.step() == file_step::kCreateTemp) fail(kSessionSaveText);
        // The file itself is in place once only the folder flush failed.
        if (e.step() != file_step::kFlushFolder) fail(kSessionReplaceText);
    } catch (const fs::filesystem_error&) {
        fail(kSessionSaveText);
    }
}

void clear_identity_session(const fs::path& profile_folder) {
    const fs::path path = identity_session_path(profile_folder);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("remove", path, std::error_code(errno, std::generic_category()));
    }
}

}  // namespace remote::identity
