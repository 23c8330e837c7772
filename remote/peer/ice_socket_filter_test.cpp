// test-labels: net
// The source filters on real UDP sockets on 127.0.0.0/8: which datagrams
// reach the socket and which the kernel drops (counted by the socket).

#include "remote/peer/ice_socket_filter.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

using remote::peer::restrict_udp_sources;
using remote::peer::udp_candidate_endpoints;
using remote::peer::UdpEndpoint;

class Udp {
public:
    explicit Udp(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &own.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
            throw std::runtime_error("bind");
        socklen_t size = sizeof own;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size);
        endpoint_ = {ntohl(own.sin_addr.s_addr), ntohs(own.sin_port)};
    }
    ~Udp() { ::close(fd_); }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    int fd() const { return fd_; }
    UdpEndpoint endpoint() const { return endpoint_; }
    void send_to(const Udp& to, std::uint8_t id) const {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(to.endpoint_.address);
        target.sin_port = htons(to.endpoint_.port);
        ASSERT_EQ(::sendto(fd_, &id, 1, 0, reinterpret_cast<sockaddr*>(&target), sizeof target), 1);
    }
    // What the kernel dropped before queueing (the filter's drops among them).
    std::uint32_t drops() const {
        std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
        socklen_t size = sizeof info;
        ::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info.data(), &size);
        return info[SK_MEMINFO_DROPS];
    }
    // Reads datagrams until `arrived` of them came and `dropped` were dropped;
    // the ids of those read, or what was there when the safety net ran out.
    std::vector<std::uint8_t> settle(std::size_t arrived, std::uint32_t dropped) const {
        std::vector<std::uint8_t> ids;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((ids.size() < arrived || drops() < dropped) && std::chrono::steady_clock::now() < limit) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0) continue;
            std::uint8_t id = 0;
            if (::recv(fd_, &id, 1, MSG_DONTWAIT) == 1) ids.push_back(id);
        }
        return ids;
    }

private:
    int fd_;
    UdpEndpoint endpoint_;
};

// Which of the senders (127.0.0.1 twice, 127.0.0.2, 127.0.0.3) reach a socket
// allowed the listed ones; each sends its index as its datagram.
TEST(IceSocketFilter, OnlyTheAllowedEndpointsReachTheSocket) {
    const struct Case {
        const char* name;
        std::vector<int> allowed;  // indexes of the senders
    } cases[] = {
        {"one endpoint", {0}},
        {"another port of the same address", {1}},
        {"two endpoints of two addresses", {0, 2}},
        {"none", {}},
        {"all four", {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Udp receiver("127.0.0.1");
        const Udp senders[] = {Udp("127.0.0.1"), Udp("127.0.0.1"), Udp("127.0.0.2"), Udp("127.0.0.3")};
        std::vector<UdpEndpoint> allowed;
        for (int i : c.allowed) allowed.push_back(senders[i].endpoint());
        restrict_udp_sources(receiver.fd(), allowed);
        for (std::uint8_t i = 0; i < 4; ++i) senders[i].send_to(receiver, i);
        const std::uint32_t dropped = static_cast<std::uint32_t>(4 - c.allowed.size());
        std::vector<std::uint8_t> got = receiver.settle(c.allowed.size(), dropped);
        std::vector<std::uint8_t> expected(c.allowed.begin(), c.allowed.end());
        EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(expected));
        EXPECT_EQ(receiver.drops(), dropped);
    }
}

// A new filter replaces the one before: the socket that took nobody takes
// the peer once its endpoint is known, and nobody again once closing.
TEST(IceSocketFilter, ANewFilterReplacesTheOldOne) {
    const Udp receiver("127.0.0.1");
    const Udp peer("127.0.0.1");
    restrict_udp_sources(receiver.fd(), {});
    peer.send_to(receiver, 1);
    EXPECT_THAT(receiver.settle(0, 1), ::testing::IsEmpty());
    const UdpEndpoint known[] = {peer.endpoint()};
    restrict_udp_sources(receiver.fd(), known);
    peer.send_to(receiver, 2);
    EXPECT_THAT(receiver.settle(1, 1), ::testing::ElementsAre(2));
    restrict_udp_sources(receiver.fd(), {});
    peer.send_to(receiver, 3);
    EXPECT_THAT(receiver.settle(0, 2), ::testing::IsEmpty());
    EXPECT_EQ(receiver.drops(), 2u);
}

TEST(IceSocketFilter, RefusesADescriptorThatIsNoSocket) {
    EXPECT_THROW(restrict_udp_sources(-1, {}), std::runtime_error);
}

// The endpoints of a description's candidate values: UDP IPv4 ones only,
// each once.
TEST(IceSocketFilter, CandidateEndpoints) {
    const std::vector<std::string_view> values = {
        "1 1 UDP 2015363327 192.168.0.10 40000 typ host",
        "2 1 udp 2015363327 10.1.2.3 5000 typ host generation 0",
        "1 1 UDP 2015363327 192.168.0.10 40000 typ host",  // the first again
        "3 1 TCP 1015023359 192.168.0.10 9 typ host tcptype active",
        "4 1 UDP 2015363327 fe80::1 40001 typ host",
        "5 1 UDP 2015363327 192.168.0.11 0 typ host",
        "6 1 UDP 2015363327 192.168.0.12 70000 typ host",
        "7 1 UDP 2015363327 192.168.0.13 4x typ host",
        "8 1 UDP 2015363327 192.168.0.14",
    };
    EXPECT_THAT(udp_candidate_endpoints(values),
                ::testing::ElementsAre(UdpEndpoint{0xC0A8000Au, 40000}, UdpEndpoint{0x0A010203u, 5000}));
}

}  // namespace
