#include "remote/input/service_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "remote/common/errors.hpp"
#include "remote/input/ipc.hpp"

namespace remote::input {

namespace {

constexpr ServicePaths kInput{"zerav-input.service", "run/zerav-input", "ZeravInput.pid",
                              "Talvo.Zerav.Input.Service.v1"};
constexpr ServicePaths kSecurity{"zerav-security.service", "run/zerav-security", "ZeravSecurity.pid",
                                 "Talvo.Zerav.Security.v1"};

// Root-owned and writable by nobody else.
bool root_only(const struct stat& st) noexcept { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool present(const std::filesystem::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

const ServicePaths& service_paths(Service service) noexcept { return service == Service::input ? kInput : kSecurity; }

std::filesystem::path ServiceRegistry::run_folder(Service service) const { return root_ / service_paths(service).run_dir; }
std::filesystem::path ServiceRegistry::pid_file(Service service) const {
    return run_folder(service) / service_paths(service).pid_file;
}
std::filesystem::path ServiceRegistry::socket_path(Service service) const {
    return run_folder(service) / service_paths(service).socket;
}

std::uint32_t ServiceRegistry::query(Service service, pid_t& pid) const {
    pid = 0;
    const ServicePaths& paths = service_paths(service);
    if (!present(root_ / "etc/systemd/system" / paths.unit) && !present(root_ / "usr/lib/systemd/system" / paths.unit)) {
        return status::kServiceDoesNotExist;
    }
    struct stat folder {};
    if (::lstat(run_folder(service).c_str(), &folder) != 0) {
        return errno == ENOENT ? status::kServiceNotActive : win32_status_from_errno(errno);
    }
    if (!S_ISDIR(folder.st_mode) || !root_only(folder)) return status::kAccessDenied;
    const UniqueFd fd(::open(pid_file(service).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return status::kServiceNotActive;
        if (errno == ELOOP) return status::kAccessDenied;
        return win32_status_from_errno(errno);
    }
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0) return win32_status_from_errno(errno);
    if (!S_ISREG(file.st_mode) || file.st_uid != 0) return status::kAccessDenied;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &lock) != 0) return win32_status_from_errno(errno);
    if (lock.l_type == F_UNLCK || lock.l_pid <= 0) return status::kServiceNotActive;
    pid = lock.l_pid;
    return status::kSuccess;
}

std::filesystem::path allowed_user_path(const std::filesystem::path& root) {
    return root / "etc/zerav-input/allowed-user";
}

AllowedUser parse_allowed_user(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() > kAllowedUserBound) return {status::kMoreData, 0};
    std::size_t end = bytes.size();
    if (end > 0 && bytes[end - 1] == '\n') --end;
    if (end == 0 || end > 10) return {status::kInvalidSid, 0};
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return {status::kInvalidSid, 0};
        value = value * 10 + (bytes[i] - '0');
    }
    // (uid_t)-1 means "no user" to the kernel's id calls.
    if (value >= std::numeric_limits<uid_t>::max()) return {status::kInvalidSid, 0};
    return {status::kSuccess, uid_t(value)};
}

AllowedUser read_allowed_user(const std::filesystem::path& root) {
    const std::filesystem::path path = allowed_user_path(root);
    struct stat folder {};
    if (::lstat(path.parent_path().c_str(), &folder) != 0) {
        return {errno == ENOENT ? status::kFileNotFound : win32_status_from_errno(errno), 0};
    }
    if (!S_ISDIR(folder.st_mode) || !root_only(folder)) return {status::kAccessDenied, 0};
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return {status::kFileNotFound, 0};
        if (errno == ELOOP) return {status::kAccessDenied, 0};
        return {win32_status_from_errno(errno), 0};
    }
    struct stat file {};
    if (::fstat(fd.get(), &file) != 0) return {win32_status_from_errno(errno), 0};
    if (!S_ISREG(file.st_mode) || !root_only(file)) return {status::kAccessDenied, 0};
    std::array<std::uint8_t, kAllowedUserBound + 1> buffer{};
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {win32_status_from_errno(errno), 0};
        if (n == 0) break;
        used += std::size_t(n);
    }
    return parse_allowed_user(std::span(buffer.data(), used));
}

}  // namespace remote::input
