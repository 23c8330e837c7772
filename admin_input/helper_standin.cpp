// A stand-in for zerav_input_helper in the administrator input client's tests:
// started as "<program> <socket name> <owner pid>", it behaves as
// $ZERAV_STANDIN says, finding the socket in $XDG_RUNTIME_DIR.
//   serve      connect, answer every request with status 0 and statistics
//              whose `injected` counts the requests; log each request
//   reply:N    as serve, but answer the second request with N bytes
//   late       as serve, but answer the requests after the first only once
//              the client has given up waiting (its side shut down)
//   exit:N     exit N without connecting
//   silent     never connect; end with the owner (at most 5 s)
//   imposter   another process of ours connects first; end with the owner
// Each request is logged as one line of hexadecimal to $ZERAV_STANDIN_LOG.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "remote/input/admin_pipe_formats.hpp"

namespace {

int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::exit(3);
    return fd;
}

// Waits for the owner to end, at most 5 s.
void wait_owner(pid_t owner) {
    const int pidfd = int(::syscall(SYS_pidfd_open, owner, 0));
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 5000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 87;
    const std::string mode = std::getenv("ZERAV_STANDIN") ? std::getenv("ZERAV_STANDIN") : "serve";
    const char* folder = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = std::string(folder ? folder : "/nonexistent") + "/" + argv[1];
    const pid_t owner = pid_t(std::atoi(argv[2]));
    if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
    if (mode == "silent") {
        wait_owner(owner);
        return 0;
    }
    if (mode == "imposter") {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = connect_to(path);
            wait_owner(owner);
            ::close(fd);
            _exit(0);
        }
        wait_owner(owner);
        ::waitpid(child, nullptr, 0);
        return 0;
    }
    const int fd = connect_to(path);
    std::FILE* log = nullptr;
    if (const char* log_path = std::getenv("ZERAV_STANDIN_LOG")) log = std::fopen(log_path, "a");
    std::array<std::uint8_t, 4129> buffer{};
    remote::input::InputHelperReply reply;
    reply.stats.armed = 1;
    for (std::uint64_t count = 1;; ++count) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n <= 0) return 0;
        if (log != nullptr) {
            for (ssize_t i = 0; i < n && i < ssize_t(buffer.size()); ++i) std::fprintf(log, "%02x", buffer[std::size_t(i)]);
            std::fputc('\n', log);
            std::fflush(log);
        }
        reply.stats.injected = count;
        std::array<std::uint8_t, 80> out{};
        std::memcpy(out.data(), &reply, sizeof reply);
        std::size_t size = sizeof reply;
        if (mode.starts_with("reply:") && count == 2) size = std::size_t(std::atoi(mode.c_str() + 6));
        if (mode == "late" && count > 1) {
            pollfd p{fd, POLLRDHUP, 0};
            ::poll(&p, 1, 5000);
        }
        if (::send(fd, out.data(), size, MSG_NOSIGNAL) < 0) return 0;
    }
}
