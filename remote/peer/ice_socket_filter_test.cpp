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
#include <utility>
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
    void send_to(const Udp& to, std::uint8_t id) const { send_bytes(to, {id}); }
    void send_bytes(const Udp& to, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(to.endpoint_.address);
        target.sin_port = htons(to.endpoint_.port);
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target),
                  static_cast<ssize_t>(bytes.size()));
    }
    // What the kernel dropped before queueing (the filter's drops among them).
    std::uint32_t drops() const {
        std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
        socklen_t size = sizeof info;
        ::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info.data(), &size);
        return info[SK_MEMINFO_DROPS];
    }
    // Reads datagrams until `arrived` of them came and `dropped` were dropped;
    // the ids (the byte at `id_at`) of those read, or what was there when
    // the safety net ran out.
    std::vector<std::uint8_t> settle(std::size_t arrived, std::uint32_t dropped, std::size_t id_at = 0) const {
        std::vector<std::uint8_t> ids;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((ids.size() < arrived || drops() < dropped) && std::chrono::steady_clock::now() < limit) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0) continue;
            std::array<std::uint8_t, 2048> bytes{};
            if (::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT) > static_cast<ssize_t>(id_at))
                ids.push_back(bytes[id_at]);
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

// A STUN message of `type` with the magic cookie, a transaction id whose
// first byte (the message's ninth) is `id`, and `attributes` (type, value),
// each padded to four bytes.
std::vector<std::uint8_t> stun(std::uint16_t type, std::uint8_t id,
                               const std::vector<std::pair<std::uint16_t, std::string>>& attributes,
                               std::uint32_t cookie = 0x2112A442) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(cookie >> shift));
    out.push_back(id);
    out.resize(20, 7);
    for (const auto& [attribute, value] : attributes) {
        out.push_back(static_cast<std::uint8_t>(attribute >> 8));
        out.push_back(static_cast<std::uint8_t>(attribute));
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
        out.resize((out.size() + 3) / 4 * 4, 0);
    }
    const std::size_t length = out.size() - 20;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return out;
}

// Which datagrams from a source the filter does not list reach a socket
// that takes the Binding requests of USERNAME "host:view" (our user fragment
// and the peer's), as a peer behind NAT sends them.
TEST(IceSocketFilter, BindingRequestsWithTheSessionsUsernamePassFromAnySource) {
    constexpr std::uint16_t kRequest = 0x0001;
    constexpr std::uint16_t kUsername = 0x0006;
    const std::string own = "host:view";
    const std::pair<std::uint16_t, std::string> priority{0x0024, "prio"};
    const std::pair<std::uint16_t, std::string> use_candidate{0x0025, ""};
    const std::pair<std::uint16_t, std::string> controlling{0x802A, "tiebreak"};
    const std::pair<std::uint16_t, std::string> integrity{0x0008, std::string(20, 'm')};
    const struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
        bool passes;
    } cases[] = {
        {"USERNAME first", stun(kRequest, 1, {{kUsername, own}, integrity}), true},
        {"USERNAME after the attributes of a nominating check",
         stun(kRequest, 2, {use_candidate, priority, controlling, {kUsername, own}, integrity}), true},
        {"USERNAME after seven other attributes",
         stun(kRequest, 3, {priority, priority, priority, priority, priority, priority, priority, {kUsername, own}}),
         true},
        {"USERNAME after eight other attributes",
         stun(kRequest, 4,
              {priority, priority, priority, priority, priority, priority, priority, priority, {kUsername, own}}),
         false},
        {"another remote user fragment", stun(kRequest, 5, {{kUsername, "host:fLoD"}}), false},
        {"the USERNAME with one more byte", stun(kRequest, 6, {{kUsername, own + "x"}}), false},
        {"the USERNAME one byte short", stun(kRequest, 7, {{kUsername, "host:vie"}}), false},
        {"the user fragments the other way round", stun(kRequest, 8, {{kUsername, "view:host"}}), false},
        {"a Binding response", stun(0x0101, 9, {{kUsername, own}}), false},
        {"an indication", stun(0x0011, 10, {{kUsername, own}}), false},
        {"no magic cookie", stun(kRequest, 11, {{kUsername, own}}, 0), false},
        {"no USERNAME", stun(kRequest, 12, {priority, integrity}), false},
        {"the USERNAME's bytes in another attribute", stun(kRequest, 13, {{0x0007, own}}), false},
        {"cut off inside the USERNAME",
         [&] {
             auto d = stun(kRequest, 14, {{kUsername, own}});
             d.resize(20 + 4 + 5);
             return d;
         }(),
         false},
        {"not STUN", {0, 0, 0, 0, 0, 0, 0, 0, 15, 1, 2, 3}, false},
    };
    const Udp receiver("127.0.0.1");
    const Udp peer("127.0.0.1");
    const Udp elsewhere("127.0.0.2");
    const UdpEndpoint known[] = {peer.endpoint()};
    restrict_udp_sources(receiver.fd(), known, own);
    std::vector<std::uint8_t> expected;
    std::uint32_t dropped = 0;
    for (const Case& c : cases) {
        elsewhere.send_bytes(receiver, c.datagram);
        if (c.passes) {
            expected.push_back(c.datagram[8]);
        } else {
            ++dropped;
        }
    }
    // The listed endpoint still passes whatever it sends.
    peer.send_bytes(receiver, stun(0x0101, 99, {}));
    expected.push_back(99);
    EXPECT_THAT(receiver.settle(expected.size(), dropped, 8), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(receiver.drops(), dropped);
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
