#include "remote/identity/user_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <chrono>
#include <stdexcept>
#include <string>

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
    if (key.size() != kUserKeySize || blob.size() < kBlobOverhead ||
        blob.size() > static_cast<std::size_t>(INT32_MAX) || entropy.size() > static_cast<std::size_t>(INT32_MAX)) {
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
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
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

// What this process decided about one key folder.
struct UserProtection::Source {
    // Taken with the caller's deadline (kFolderLockBound from the call).
    std::timed_mutex mutex;
    // What is left of kFolderLockBound for the call that holds `mutex`,
    // after it waited for the mutex: the folder's lock waits that long at
    // most (counted from when it is taken, after any keyring call).
    std::chrono::steady_clock::duration lock_budget{};
    std::shared_ptr<KeyStore> store;
    ProtectionState state;
    // A copy of `state` as of the last finished use, for state(): it never
    // waits for a use in progress (a keyring call, the folder's lock).
    std::mutex published_mutex;
    ProtectionState published;
    // The key in use while state.mode is keyring; in file mode the one last
    // read from the key file.
    SecretBytes key;
    std::string keyring_problem;  // why the keyring could not be used, in file mode
    bool checked_empty = false;   // the keyring was asked: no key anywhere yet
};

namespace {

std::string absolute_name(const fs::path& folder) {
    std::error_code ignored;
    fs::path absolute = fs::absolute(folder, ignored);
    if (absolute.empty()) absolute = folder;
    return absolute.lexically_normal().string();
}

std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<UserProtection::Source>>& registry() {
    static std::map<std::string, std::shared_ptr<UserProtection::Source>> sources;
    return sources;
}

std::shared_ptr<KeyStore> login_key_store() {
    static const std::shared_ptr<KeyStore> store = make_secret_service_key_store(session_bus_address());
    return store;
}

std::string problem_text(const KeyStoreResult& result) {
    switch (result.problem) {
    case KeyStoreProblem::no_bus: return "세션 버스가 없습니다";
    case KeyStoreProblem::no_service: return "로그인 키링(Secret Service)이 없습니다";
    case KeyStoreProblem::no_answer: return "로그인 키링이 5초 안에 응답하지 않았습니다";
    case KeyStoreProblem::locked: return "로그인 키링이 잠겨 있습니다";
    case KeyStoreProblem::failed:
    case KeyStoreProblem::none: break;
    }
    return result.detail.empty() ? std::string("로그인 키링이 요청을 처리하지 못했습니다")
                                 : "로그인 키링 오류: " + result.detail;
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool all_zero(const SecretBytes& key) {
    return std::all_of(key.data(), key.data() + key.size(), [](std::uint8_t b) { return b == 0; });
}

bool same_key(const SecretBytes& a, const SecretBytes& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Takes the key file away from its name first, then overwrites it with
// zeros, syncs it and removes it; 0 or errno. A reader that does not hold the
// folder's lock (an older program) finds the key or no file, never zeros. A
// file left under the other name by an interrupted erase goes too.
int erase_key_file(const fs::path& path) {
    fs::path away = path;
    away += ".erasing";
    if (::rename(path.c_str(), away.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = ::open(away.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    int err = 0;
    const std::uint8_t zeros[kUserKeySize] = {};
    std::size_t done = 0;
    while (err == 0 && done < kUserKeySize) {
        const ssize_t n = ::pwrite(fd, zeros + done, kUserKeySize - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err == 0 && ::unlink(away.c_str()) != 0) err = errno;
    if (err == 0) {
        const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return err;
}

constexpr char kMarkerText[] =
    "The user key of this folder is kept in the login keyring (Secret Service), not in a file.\n";

// The marker that says this folder's key lives in the keyring; a FileError
// (EEXIST when it is already there) when it cannot be written.
void write_keyring_marker(const fs::path& path) {
    write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(kMarkerText), sizeof kMarkerText - 1),
                          false);
}

// The marker is there: written now, or found already.
int ensure_keyring_marker(const fs::path& path) {
    if (path_exists(path)) return 0;
    try {
        write_keyring_marker(path);
    } catch (const FileError& e) {
        if (e.error() != EEXIST) return e.error() ? e.error() : EIO;
    }
    return 0;
}

// The folder's lock, held while the key is looked up, made or moved, so
// two processes never make two keys for one folder. A lock on the folder's
// own descriptor: taking it writes nothing, so a folder that cannot be
// written still opens. It waits until `until` at most: a holder that never
// lets go (stopped, or waiting for something) costs ETIMEDOUT, not a hang.
class FolderLock {
public:
    FolderLock(const fs::path& folder, std::chrono::steady_clock::time_point until)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        // flock has no time limit of its own: try, and try again after a
        // pause that grows to 20 ms.
        std::chrono::milliseconds pause{1};
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                error_ = errno;
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) {
                error_ = ETIMEDOUT;
                return;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
            pause = std::min(pause * 2, std::chrono::milliseconds{20});
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    int error() const noexcept { return error_; }

private:
    int fd_;
    int error_ = 0;
};

}  // namespace

std::string_view protection_mode_name(ProtectionState::Mode mode) {
    switch (mode) {
    case ProtectionState::Mode::keyring: return "keyring";
    case ProtectionState::Mode::file: return "file";
    case ProtectionState::Mode::blocked: return "unavailable";
    case ProtectionState::Mode::unknown: break;
    }
    return "";
}

std::string protection_text(const ProtectionState& state) {
    switch (state.mode) {
    case ProtectionState::Mode::keyring: return "저장된 비밀은 로그인 키링에 보관된 사용자 키로 보호됩니다.";
    case ProtectionState::Mode::file:
        return "저장된 비밀은 설정 폴더의 키 파일로 보호됩니다(" + state.reason +
               "). 홈 폴더를 복사한 사람도 열 수 있습니다.";
    case ProtectionState::Mode::blocked:
        return "저장된 비밀을 열 수 없습니다. " + state.reason +
               " 파일은 지우거나 바꾸지 않았습니다. 키링을 잠금 해제한 뒤 다시 시도하세요.";
    case ProtectionState::Mode::unknown: break;
    }
    return {};
}

std::string UserProtection::failure_text(int err, std::string_view otherwise) const {
    switch (err) {
    case ETIMEDOUT:
        return "다른 프로세스가 사용자 키 폴더(" + folder_.string() + ")를 " +
               std::to_string(kFolderLockBound.count() / 1000) + "초 넘게 잠그고 있습니다. 잠시 뒤 다시 시도하세요.";
    case EROFS: return "설정 폴더(" + folder_.string() + ")가 읽기 전용이라 사용자 키를 만들 수 없습니다.";
    case ENOSPC:
    case EDQUOT: return "설정 폴더(" + folder_.string() + ")에 공간이 없어 사용자 키를 만들 수 없습니다.";
    default: break;
    }
    return std::string(otherwise);
}

UserProtection::UserProtection(fs::path key_folder)
    : folder_(std::move(key_folder)), key_path_(folder_ / "user-protection.key") {
    const std::string name = absolute_name(folder_);
    const std::lock_guard lock(registry_mutex);
    std::shared_ptr<Source>& source = registry()[name];
    if (!source) {
        source = std::make_shared<Source>();
        source->store = login_key_store();
    }
    source_ = source;
}

UserProtection::UserProtection(fs::path key_folder, std::shared_ptr<KeyStore> store)
    : folder_(std::move(key_folder)), key_path_(folder_ / "user-protection.key"), source_(std::make_shared<Source>()) {
    if (!store) throw std::invalid_argument("UserProtection needs a key store");
    source_->store = std::move(store);
}

ProtectionState UserProtection::state() const {
    const std::lock_guard lock(source_->published_mutex);
    return source_->published;
}

void UserProtection::retry_undecided() {
    const std::lock_guard registry_lock(registry_mutex);
    for (auto& [name, source] : registry()) {
        const std::lock_guard lock(source->mutex);
        if (source->state.mode == ProtectionState::Mode::keyring) continue;
        source->state = {};
        source->checked_empty = false;
        const std::lock_guard published(source->published_mutex);
        source->published = {};
    }
}

int UserProtection::key(SecretBytes& key, bool create) const {
    Source& source = *source_;
    // One bound for the whole call: waiting for another thread of this
    // process and for another process's folder lock together.
    const auto began = std::chrono::steady_clock::now();
    std::unique_lock lock(source.mutex, began + kFolderLockBound);
    if (!lock.owns_lock()) return ETIMEDOUT;
    source.lock_budget = kFolderLockBound - (std::chrono::steady_clock::now() - began);
    int err = 0;
    switch (source.state.mode) {
    case ProtectionState::Mode::keyring: key = SecretBytes(source.key.span()); break;
    case ProtectionState::Mode::file: err = use_key_file(source, key, create); break;
    case ProtectionState::Mode::blocked: return ENOKEY;
    case ProtectionState::Mode::unknown: err = decide(source, key, create); break;
    }
    {
        const std::lock_guard published(source.published_mutex);
        source.published = source.state;
    }
    // Whatever it came from, an all-zero key never seals or opens anything.
    if (err == 0 && all_zero(key)) {
        key.wipe();
        return EKEYREVOKED;
    }
    return err;
}

namespace {

// The key taken from the keyring becomes the one in use (the caller saw to
// it that the next start finds it: the marker, or a key file with it).
int use_keyring_key(UserProtection::Source& source, SecretBytes taken, SecretBytes& key) {
    source.state = {ProtectionState::Mode::keyring, KeyStoreProblem::none, {}};
    source.key = std::move(taken);
    key = SecretBytes(source.key.span());
    return 0;
}

}  // namespace

int UserProtection::open_folder(bool create) const {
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
    return check_private(st, true);
}

int UserProtection::use_key_file(Source& source, SecretBytes& key, bool create) const {
    if (const int err = open_folder(create); err != 0) return err;
    const FolderLock folder_lock(folder_, std::chrono::steady_clock::now() + source.lock_budget);
    if (folder_lock.error() != 0) return folder_lock.error();
    return key_from_file(source, key, create);
}

int UserProtection::key_from_file(Source& source, SecretBytes& key, bool create) const {
    if (path_exists(marker_path())) {
        // Another process has moved the key into the keyring. The key this
        // process read from the file before is that key; without one, no key
        // is available here and none is made.
        if (!source.key.empty()) {
            source.state = {ProtectionState::Mode::keyring, KeyStoreProblem::none, {}};
            key = SecretBytes(source.key.span());
            return 0;
        }
        source.state = {ProtectionState::Mode::blocked, source.state.problem,
                        "사용자 키는 로그인 키링에 있는데 " + source.keyring_problem + "."};
        return ENOKEY;
    }
    const int err = load_key(key, create);
    if (err == 0) source.key = SecretBytes(key.span());
    return err;
}

int UserProtection::decide(Source& source, SecretBytes& key, bool create) const {
    using Mode = ProtectionState::Mode;
    if (source.checked_empty && !create) return ENOENT;
    const std::string profile = absolute_name(folder_);
    // The keyring cannot be used: the key file, unless the marker says the
    // key lives in the keyring (checked again under the folder's lock).
    const auto fall_back = [&](const KeyStoreResult& result, bool locked) {
        source.state = {Mode::file, result.problem, problem_text(result)};
        source.keyring_problem = problem_text(result);
        return locked ? key_from_file(source, key, create) : use_key_file(source, key, create);
    };

    // The one keyring call that may show the unlock prompt and wait for the
    // user: before the folder's lock, so no other process waits for it.
    SecretBytes found;
    KeyStoreResult result = source.store->find(profile, found);
    if (result.unavailable()) return fall_back(result, false);
    if (result.absent() && !create && !path_exists(key_path_) && !path_exists(marker_path())) {
        source.checked_empty = true;  // nothing to open with, and nothing to make
        return ENOENT;
    }

    // The keyring answers. What follows may write, under the folder's lock,
    // and asks the keyring only without a prompt (each call bounded).
    if (const int err = open_folder(true); err != 0) return err;
    const FolderLock folder_lock(folder_, std::chrono::steady_clock::now() + source.lock_budget);
    if (folder_lock.error() != 0) return folder_lock.error();
    // Asked again: another process may have made the key meanwhile, or
    // taken back one it could not mark.
    const RefuseKeyringPrompts no_prompt;
    result = source.store->find(profile, found);
    if (result.unavailable()) return fall_back(result, true);

    // EKEYREVOKED: a file cleared by an interrupted move of an older program.
    SecretBytes file_key;
    const int file_state = load_key(file_key, false);
    const bool cleared = file_state == EKEYREVOKED;
    if (result.done()) {
        if (file_state == 0 && !same_key(file_key, found)) {
            source.state = {Mode::blocked, KeyStoreProblem::none,
                            "로그인 키링의 사용자 키와 키 파일(" + key_path_.string() +
                                ")의 키가 서로 다릅니다. 둘 중 어느 것도 지우지 않았습니다."};
            return ENOKEY;
        }
        if (file_state != 0 && file_state != ENOENT && !cleared) {
            source.state = {Mode::blocked, KeyStoreProblem::none,
                            "로그인 키링에 사용자 키가 있는데 키 파일(" + key_path_.string() +
                                ")을 확인할 수 없습니다(errno " + std::to_string(file_state) +
                                "). 둘 중 어느 것도 지우지 않았습니다."};
            return ENOKEY;
        }
        // The same key (or a file already cleared, or none): the keyring
        // wins. The marker comes first: only then may the file go.
        const int marker = ensure_keyring_marker(marker_path());
        if (marker != 0 && file_state != 0) {
            // Neither the marker nor a key file would lead a start without
            // the keyring to this key: what it sealed opens, nothing new is
            // sealed, and the next use decides again.
            if (create) return marker;
            key = std::move(found);
            return 0;
        }
        if (marker == 0 && file_state != ENOENT) erase_key_file(key_path_);
        return use_keyring_key(source, std::move(found), key);
    }

    if (path_exists(marker_path())) {
        source.state = {Mode::blocked, KeyStoreProblem::none,
                        "이 로그인의 키링에 이 설정 폴더(" + profile +
                            ")의 사용자 키가 없습니다. 다른 사용자나 다른 PC에서 복사한 프로필은 "
                            "만든 로그인에서만 열립니다."};
        return ENOKEY;
    }
    if (file_state == 0) {
        const int err = move_into_keyring(source, file_key);
        if (err == 0) key = std::move(file_key);
        return err;
    }
    if (file_state != ENOENT && !cleared) return file_state;  // a key file we may not read: as before
    if (!create) {
        source.checked_empty = true;
        return ENOENT;
    }
    if (cleared) erase_key_file(key_path_);
    return make_in_keyring(source, key);
}

int UserProtection::move_into_keyring(Source& source, SecretBytes& file_key) const {
    using Mode = ProtectionState::Mode;
    const std::string profile = absolute_name(folder_);
    // Until the keyring has given the same key back, the file stays and
    // stays the key in force.
    const auto keep_file = [&](const KeyStoreResult& result) {
        source.state = {Mode::file, result.problem,
                        "키 파일을 로그인 키링으로 옮기지 못했습니다: " + problem_text(result)};
        source.keyring_problem = problem_text(result);
        source.key = SecretBytes(file_key.span());
        return 0;
    };
    KeyStoreResult result = source.store->store(profile, key_store_label(profile), file_key.span());
    if (!result.done()) return keep_file(result);
    SecretBytes back;
    result = source.store->find(profile, back);
    if (!result.done() || !same_key(back, file_key)) {
        if (result.done() || result.absent()) source.store->remove(profile);  // a wrong copy would block the next start
        if (result.done()) result = KeyStoreResult::fail(KeyStoreProblem::failed, "stored key read back differently");
        if (result.absent()) result = KeyStoreResult::fail(KeyStoreProblem::failed, "stored key not found again");
        return keep_file(result);
    }
    // Without the marker the file stays too (the same key in both places):
    // a start without the keyring uses the file, one with it finds both
    // keys equal and finishes the move.
    if (ensure_keyring_marker(marker_path()) == 0)
        erase_key_file(key_path_);  // a failure leaves the file: equal keys, removed next time
    source.state = {Mode::keyring, KeyStoreProblem::none, {}};
    source.key = SecretBytes(file_key.span());
    return 0;
}

int UserProtection::make_in_keyring(Source& source, SecretBytes& key) const {
    using Mode = ProtectionState::Mode;
    const std::string profile = absolute_name(folder_);
    SecretBytes fresh(kUserKeySize);
    if (RAND_bytes(fresh.data(), static_cast<int>(kUserKeySize)) != 1) return EIO;
    KeyStoreResult result = source.store->store(profile, key_store_label(profile), fresh.span());
    if (result.done()) {
        SecretBytes back;
        result = source.store->find(profile, back);
        if (result.done() && same_key(back, fresh)) {
            // All or nothing: a key that a start without the keyring would
            // not look for (no marker) seals nothing; it leaves the keyring
            // again and the next use tries anew.
            if (const int marker = ensure_keyring_marker(marker_path()); marker != 0) {
                source.store->remove(profile);
                return marker;
            }
            return use_keyring_key(source, std::move(fresh), key);
        }
        if (result.done() || result.absent()) source.store->remove(profile);
        if (result.done()) result = KeyStoreResult::fail(KeyStoreProblem::failed, "stored key read back differently");
        if (result.absent()) result = KeyStoreResult::fail(KeyStoreProblem::failed, "stored key not found again");
    }
    source.state = {Mode::file, result.problem, problem_text(result)};
    source.keyring_problem = problem_text(result);
    return key_from_file(source, key, true);
}

int UserProtection::load_key(SecretBytes& key, bool create) const {
    struct stat st {};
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
                    if (n < 0)
                        err = errno;
                    else if (n == 0)
                        err = EBADMSG;
                    else
                        done += static_cast<std::size_t>(n);
                }
                if (err == 0 && all_zero(key)) err = EKEYREVOKED;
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
    if (const int err = this->key(key, true); err != 0) return err;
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
    if (const int err = this->key(key, false); err != 0) return err == ENOENT ? EBADMSG : err;
    return open_user_blob(key.span(), blob, entropy, plaintext) ? 0 : EBADMSG;
}

}  // namespace remote::identity
