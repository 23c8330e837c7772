#include "remote/input/ipc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "remote/common/errors.hpp"

namespace remote::input {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::uint32_t wait_fd(int fd, short events, int timeout_ms) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return status::kOperationAborted;
        }
        if (r == 0) return status::kTimeout;
        if (p.revents & POLLNVAL) return status::kOperationAborted;
        if (p.revents & POLLERR) {
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return win32_status_from_errno(err);
        }
        return status::kSuccess;
    }
}

bool pidfd_alive(int pidfd) noexcept {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        return r == 0;
    }
}

ProcessUser process_user(pid_t pid, int pidfd) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot read input helper identity");
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("Cannot read input helper identity");
        }
        if (n == 0 || text.size() > 65536) break;
        text.append(buffer, std::size_t(n));
    }
    ::close(fd);
    const std::size_t at = text.find("\nUid:");
    if (at == std::string::npos) throw std::runtime_error("Cannot read input helper user");
    unsigned long real = 0;
    unsigned long effective = 0;
    if (std::sscanf(text.c_str() + at + 5, "%lu %lu", &real, &effective) != 2) {
        throw std::runtime_error("Cannot read input helper user");
    }
    if (!pidfd_alive(pidfd)) throw std::runtime_error("Cannot copy input helper identity");
    return ProcessUser{uid_t(real), uid_t(effective)};
}

bool collect_pidfd(int pidfd, bool wait, int& end_code, int& end_value) noexcept {
    // glibc's idtype_t has no name for the kernel's P_PIDFD (3).
    constexpr idtype_t kPidfdId = idtype_t(3);
    siginfo_t info{};
    for (;;) {
        if (::waitid(kPidfdId, id_t(pidfd), &info, WEXITED | (wait ? 0 : WNOHANG)) == 0) break;
        if (errno != EINTR) return false;
    }
    if (info.si_pid == 0) return false;  // still running
    end_code = info.si_code;
    end_value = info.si_status;
    return true;
}

int helper_exit_code(std::uint32_t status) noexcept {
    if (status <= 123) return int(status);
    if (status == status::kElevationRequired) return 124;
    return 125;
}

std::uint32_t helper_end_status(int end_code, int end_value) noexcept {
    if (end_code != CLD_EXITED || end_value == 0) return status::kProcessAborted;
    if (end_value <= 123) return std::uint32_t(end_value);
    if (end_value == 124) return status::kElevationRequired;
    if (end_value == 126 || end_value == 127) return status::kCancelled;
    return status::kInternalError;
}

std::uint32_t send_message(int fd, std::span<const std::uint8_t> message, int timeout_ms) noexcept {
    for (;;) {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == ssize_t(message.size())) return status::kSuccess;
        if (n >= 0) return status::kInvalidData;  // a datagram goes whole or not at all
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return win32_status_from_errno(errno);
        if (const std::uint32_t r = wait_fd(fd, POLLOUT, timeout_ms); r != 0) return r;
    }
}

std::uint32_t receive_message(int fd, std::span<std::uint8_t> buffer, std::size_t& length,
                              int timeout_ms) noexcept {
    length = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0) {
            length = std::size_t(n);
            return status::kSuccess;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return win32_status_from_errno(errno);
        if (const std::uint32_t r = wait_fd(fd, POLLIN, timeout_ms); r != 0) return r;
    }
}

bool peer_credentials(int fd, PeerCredentials& out) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    out = PeerCredentials{cred.pid, cred.uid, cred.gid};
    return true;
}

}  // namespace remote::input
