#include "remote/identity/user_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "remote/common/bytes.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'U', 'P', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> bytes) {
    int ignored = 0;
    return bytes.empty() || EVP_CipherUpdate(ctx, nullptr, &ignored, bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// Checks that an existing path is ours alone: owned by the effective user and
// without group or other permission bits.
int check_private(const struct stat& st, bool want_dir) noexcept {
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return want_dir ? ENOTDIR : EINVAL;
    if (st.st_uid != ::geteuid()) return EPERM;
    if ((st.st_mode & 077) != 0) return EACCES;
    return 0;
}

}  // namespace

std::vector<std::uint8_t> seal_user_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext,
                                         std::span<const std::uint8_t> entropy, std::string_view description) {
    if (key.size() != kUserKeySize || description.size() > kMaxDescriptionSize ||
        plaintext.size() > static_cast<std::size_t>(INT32_MAX) - kBlobOverhead ||
        entropy.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::invalid_argument("Invalid user protection input");
    }
    // Blob: magic, description length (u32 little-endian), description,
    // nonce, ciphertext, tag; magic through description are authenticated.
    std::vector<std::uint8_t> blob;
    blob.reserve(kBlobOverhead + description.size() + plaintext.size());
    ByteWriter header(blob);
    header.bytes(kMagic);
    header.u32_le(static_cast<std::uint32_t>(description.size()));
    header.text(description);
    const std::size_t header_size = blob.size();
    blob.resize(header_size + kNonceSize);
    if (RAND_bytes(blob.data() + header_size, static_cast<int>(kNonceSize)) != 1) {
        throw std::runtime_error("Random nonce for user protection failed");
    }
    const std::size_t body = blob.size();
    blob.resize(body + plaintext.size() + kTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + header_size) != 1 ||
        !add_aad(ctx.get(), std::span(blob.data(), header_size)) || !add_aad(ctx.get(), entropy) ||
        (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), blob.data() + body, &written, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) != 1) ||
        EVP_EncryptFinal_ex(ctx.get(), blob.data() + body + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            blob.data() + body + plaintext.size()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("AES-256-GCM encryption failed");
    }
    return blob;
}

bool open_user_blob(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob,
                    std::span<const std::uint8_t> entropy, SecretBytes& plaintext) {
    plaintext.wipe();
    if (key.size() != kUserKeySize || blob.size() < kBlobOverhead || blob.size() > static_cast<std::size_t>(INT32_MAX) ||
        entropy.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    // The size check above leaves room for magic, length, nonce and tag.
    ByteReader in(blob, "Truncated user protection blob");
    if (!in.match(kMagic)) return false;
    const std::uint32_t description_size = in.u32_le();
    if (description_size > kMaxDescriptionSize || in.remaining() < description_size + kNonceSize + kTagSize) {
        return false;
    }
    in.skip(description_size);
    const std::size_t header_size = in.position();
    const std::uint8_t* nonce = in.bytes(kNonceSize).data();
    const std::size_t cipher_size = in.remaining() - kTagSize;
    const std::uint8_t* cipher = in.bytes(cipher_size).data();
    const std::uint8_t* tag = in.bytes(kTagSize).data();

    SecretBytes out(cipher_size);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int written = 0;
    int final_written = 0;
    std::uint8_t tag_copy[kTagSize];
    std::copy(tag, tag + kTagSize, tag_copy);
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        add_aad(ctx.get(), blob.first(header_size)) && add_aad(ctx.get(), entropy) &&
        (cipher_size == 0 ||
         EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher, static_cast<int>(cipher_size)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag_copy) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) == 1;
    ERR_clear_error();
    if (!ok) return false;  // `out` is wiped on the way out
    plaintext = std::move(out);
    return true;
}

fs::path UserProtection::default_key_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // XDG base-directory rules: a relative value is ignored.
    if (config && config[0] == '/') return fs::path(config) / "Vorrine";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "Vorrine";
    throw std::runtime_error("Neither XDG_CONFIG_HOME nor HOME names the user's configuration folder");
}

UserProtection::UserProtection(fs::path key_folder)
    : folder_(std::move(key_folder)), key_path_(folder_ / "user-protection.key") {}

int UserProtection::load_key(SecretBytes& key, bool create) const {
    struct stat st {};
    if (::stat(folder_.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        if (!create) return ENOENT;
        try {
            create_private_directories(folder_);
        } catch (const fs::filesystem_error& e) {
            return e.code().value() ? e.code().value() : EIO;
        }
        if (::stat(folder_.c_str(), &st) != 0) return errno;
    }
    if (const int err = check_private(st, true); err != 0) return err;

    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(key_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd >= 0) {
            int err = 0;
            if (::fstat(fd, &st) != 0) err = errno;
            if (err == 0) err = check_private(st, false);
            if (err == 0 && st.st_size != static_cast<off_t>(kUserKeySize)) err = EBADMSG;
            if (err == 0) {
                key.reset(kUserKeySize);
                std::size_t done = 0;
                while (err == 0 && done < kUserKeySize) {
                    const ssize_t n = ::read(fd, key.data() + done, kUserKeySize - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) err = errno;
                    else if (n == 0) err = EBADMSG;
                    else done += static_cast<std::size_t>(n);
                }
                if (err != 0) key.wipe();
            }
            ::close(fd);
            return err;
        }
        if (errno != ENOENT) return errno;
        if (!create) return ENOENT;
        // First use: publish a fresh key without replacing one that another
        // process may have published meanwhile; then read whichever won.
        SecretBytes fresh(kUserKeySize);
        if (RAND_bytes(fresh.data(), static_cast<int>(kUserKeySize)) != 1) return EIO;
        try {
            write_file_atomically(key_path_, fresh.span(), false);
        } catch (const FileError& e) {
            if (e.error() != EEXIST) return e.error() ? e.error() : EIO;
        }
    }
    return EIO;
}

int UserProtection::protect(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> entropy,
                            std::string_view description, std::vector<std::uint8_t>& blob) const {
    SecretBytes key;
    if (const int err = load_key(key, true); err != 0) return err;
    try {
        blob = seal_user_blob(key.span(), plaintext, entropy, description);
    } catch (const std::invalid_argument&) {
        return EINVAL;
    } catch (const std::runtime_error&) {
        return EIO;
    }
    return 0;
}

int UserProtection::unprotect(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy,
                              SecretBytes& plaintext) const {
    plaintext.wipe();
    SecretBytes key;
    if (const int err = load_key(key, false); err != 0) return err == ENOENT ? EBADMSG : err;
    return open_user_blob(key.span(), blob, entropy, plaintext) ? 0 : EBADMSG;
}

}  // namespace remote::identity
