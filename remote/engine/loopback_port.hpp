#pragma once
// Tests and benches: a TCP port on 127.0.0.1 that the kernel handed out and
// that stays reserved for this program. A fixed or pid-derived number
// collides with the other programs that run at the same time, and so does a
// port picked and let go: another program can take it before the session
// listens on it. The reserving socket stays bound (never listening) with
// SO_REUSEADDR until the program ends, so only a listener that also sets
// SO_REUSEADDR, as the session's signaling does, can bind the port beside it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace remote::engine::test_ports {

inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int on = 1;
    const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (!ok) {
        ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    return ntohs(address.sin_port);  // `fd` stays open: the reservation
}

}  // namespace remote::engine::test_ports
