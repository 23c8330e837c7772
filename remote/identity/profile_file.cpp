#include "remote/identity/profile_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "remote/common/text.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

FileError::FileError(std::string_view step, int error)
    : std::runtime_error(std::string(step) + " failed (errno " + std::to_string(error) + ")"),
      step_(step),
      error_(error) {}

FileError::FileError(std::string_view step, int error, const std::string& text)
    : std::runtime_error(text), step_(step), error_(error) {}

namespace {

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close_quietly(); }
    int get() const noexcept { return fd_; }
    // Closes and reports the close's errno (0 on success).
    int close_checked() noexcept {
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }
    void close_quietly() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Publishes `from` as `to` without ever replacing an existing `to`.
int publish_no_replace(const fs::path& from, const fs::path& to) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // The file system has no RENAME_NOREPLACE: link() refuses an existing target too.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

int flush_folder(const fs::path& folder) noexcept {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fsync(fd) != 0) err = errno;
    ::close(fd);
    return err;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, bool replace) {
    std::array<std::uint8_t, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) throw FileError(file_step::kTempName, EIO);
    fs::path temp = path;
    temp += ".tmp-" + remote::hex_lower(nonce.data(), nonce.size());

    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw FileError(file_step::kCreateTemp, errno);

    try {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileError(file_step::kWriteTemp, errno);
            }
            if (n == 0) throw FileError(file_step::kWriteTemp, 0, std::string(kWriteIncompleteText));
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd.get()) != 0) throw FileError(file_step::kFlushTemp, errno);
        if (const int err = fd.close_checked(); err != 0) throw FileError(file_step::kClose, err);

        if (replace) {
            if (::rename(temp.c_str(), path.c_str()) != 0) throw FileError(file_step::kPublish, errno);
        } else if (const int err = publish_no_replace(temp, path); err != 0) {
            throw FileError(file_step::kPublish, err);
        }
    } catch (...) {
        fd.close_quietly();
        ::unlink(temp.c_str());
        throw;
    }
    // The file is in place; make its directory entry durable as well.
    if (const int err = flush_folder(path.parent_path()); err != 0) throw FileError(file_step::kFlushFolder, err);
}

void write_report_atomically(const fs::path& path, std::string_view text, std::string_view create_text,
                             std::string_view write_text) {
    try {
        write_file_atomically(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              /*replace=*/true);
    } catch (const FileError& e) {
        const bool not_created = e.step() == file_step::kTempName || e.step() == file_step::kCreateTemp;
        throw std::runtime_error(std::string(not_created ? create_text : write_text));
    }
}

std::optional<std::vector<std::uint8_t>> read_bounded_file(const fs::path& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw FileError(file_step::kOpen, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw FileError(file_step::kSize, errno);
    // Only regular files hold profile data; a folder or device in its place is refused.
    if (!S_ISREG(st.st_mode)) throw FileError(file_step::kOpen, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) throw FileError(file_step::kSize, 0, std::string(kExceedsLimitText));

    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(file_step::kRead, errno);
        }
        if (n == 0) throw FileError(file_step::kRead, 0, std::string(kEndedEarlyText));
        done += static_cast<std::size_t>(n);
    }
    return content;
}

void create_private_directories(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    const fs::path absolute = fs::absolute(folder, ec);
    if (ec) throw fs::filesystem_error("create_directories", folder, ec);
    // Walk down from the root so that every folder we create is 0700.
    fs::path current;
    for (const auto& part : absolute.lexically_normal()) {
        if (part.empty()) continue;
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int err = errno;
        if (err == EEXIST) {
            struct stat st {};
            if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            throw fs::filesystem_error("create_directories", folder, std::error_code(ENOTDIR, std::generic_category()));
        }
        // Existing folders we may not create into (EACCES on "/home") are fine when they exist.
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw fs::filesystem_error("create_directories", folder, std::error_code(err, std::generic_category()));
    }
}

void create_own_private_directories(const fs::path& folder) {
    create_private_directories(folder);
    const auto refuse = [&](int err) {
        throw fs::filesystem_error("create_directories", folder, std::error_code(err, std::generic_category()));
    };
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) refuse(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) refuse(errno);
    if (st.st_uid != ::geteuid()) refuse(EPERM);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) refuse(errno);
}

}  // namespace remote::identity
