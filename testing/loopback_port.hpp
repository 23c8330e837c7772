#pragma once
// Ports on 127.0.0.1 for tests whose programs bind them later.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace test_support {

// A port on 127.0.0.1 of the given socket type that was free a moment ago.
// It is drawn below the kernel's range of ephemeral ports, which every bind
// to port 0 and every outgoing connection of the tests running beside draw
// from: a program started later binds it without another one having taken
// it meanwhile. Only where that range starts too low is the kernel asked.
inline std::uint16_t free_loopback_port(int type) {
    const auto bind_free = [type](std::uint16_t wanted) -> std::uint16_t {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(wanted);
        std::uint16_t port = 0;
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    };
    int ephemeral_low = 0;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &ephemeral_low) != 1) ephemeral_low = 0;
        std::fclose(range);
    }
    constexpr int kLowest = 20000;
    if (ephemeral_low > kLowest + 1000) {
        static std::mt19937 random{std::random_device{}()};
        std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (const std::uint16_t port = bind_free(static_cast<std::uint16_t>(pick(random)))) return port;
        }
    }
    return bind_free(0);
}

}  // namespace test_support
