#pragma once
// Test support for the administrator input service: a notification socket
// standing in for systemd's, raw clients of the service socket (optionally
// as another user), and launch requests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/ipc.hpp"

namespace remote::input::testing {

// A datagram socket at `path` that sd_notify writes to (NOTIFY_SOCKET).
class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind notify");
    }
    ~NotifySocket() { ::close(fd_); }
    std::string env() const { return "NOTIFY_SOCKET=" + path_.string(); }
    // The next message, or empty after 20 s.
    std::string next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return {};
        char buffer[1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

enum class Outcome { reply, closed, timeout, failed };
struct Exchange {
    Outcome outcome = Outcome::failed;
    HelperLaunchReply reply{};
    std::size_t length = 0;
};

inline int connect_service(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` on `fd` and reads the reply (5 s at most), then acknowledges it.
inline Exchange exchange_on(int fd, const std::vector<std::uint8_t>& bytes) {
    Exchange out;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
        out.outcome = Outcome::timeout;
        return out;
    }
    std::array<std::uint8_t, 64> buffer{};
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    if (n <= 0) {
        out.outcome = Outcome::closed;
        return out;
    }
    out.outcome = Outcome::reply;
    out.length = std::size_t(n);
    std::memcpy(&out.reply, buffer.data(), std::min(sizeof out.reply, std::size_t(n)));
    ::send(fd, "ZIS1", 4, MSG_NOSIGNAL);
    return out;
}

inline Exchange exchange(const std::filesystem::path& socket, const std::vector<std::uint8_t>& bytes) {
    const int fd = connect_service(socket);
    if (fd < 0) return {};
    Exchange out = exchange_on(fd, bytes);
    ::close(fd);
    return out;
}

// The same from a forked process running as `uid` (real, effective and saved).
inline Exchange exchange_as(uid_t uid, const std::filesystem::path& socket, const std::vector<std::uint8_t>& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Exchange out;
        if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) out = exchange(socket, bytes);
        [[maybe_unused]] const ssize_t n = ::write(fds[1], &out, sizeof out);
        _exit(0);
    }
    ::close(fds[1]);
    Exchange out;
    if (::read(fds[0], &out, sizeof out) != ssize_t(sizeof out)) out = Exchange{};
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

inline std::vector<std::uint8_t> launch_request_bytes(std::string_view guid) {
    const HelperLaunchRequest request = make_launch_request(guid);
    const auto bytes = record_bytes(request);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace remote::input::testing
