// test-labels: net
// A viewer finds a host by a real subnet broadcast: two network namespaces of
// this test's own, joined by a veth pair, one thread in each. Nothing is sent
// outside these namespaces. Needs root (CAP_SYS_ADMIN) and iproute2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "remote/identity/device_code.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "testing/network_namespace.hpp"

namespace {

using namespace remote::lan;
using remote::Bytes32;
using namespace std::chrono_literals;
using test_support::in_network_namespace;
using test_support::NetworkNamespace;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYA";
constexpr std::uint16_t kDiscoveryPort = 48675;  // free in a fresh namespace
constexpr std::uint16_t kSessionPort = 48674;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// True once this thread's namespace has a UDP socket bound to the port.
bool udp_bound_here(std::uint16_t port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    std::ifstream table("/proc/thread-self/net/udp");
    for (std::string line; std::getline(table, line);) {
        if (line.find(wanted) != std::string::npos && line.find(wanted) < 20) return true;
    }
    return false;
}

sockaddr_in address_of(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

int udp_socket(const char* bind_address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address_of(bind_address, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << bind_address;
    return fd;
}

void send_query(int fd, std::uint8_t seed, const char* to) {
    Bytes32 nonce{};
    nonce.fill(seed);
    const DiscoveryDatagram d = encode_discovery_query(nonce, kCode);
    const sockaddr_in a = address_of(to, kDiscoveryPort);
    EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
}

// The first nonce byte of the next reply, or -1 when none came within the limit.
int reply_nonce(int fd, int limit_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return -1;
    std::uint8_t buffer[128];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    const auto reply = decode_discovery_reply(std::span<const std::uint8_t>(buffer, n < 0 ? 0 : std::size_t(n)));
    return reply ? reply->nonce[0] : -1;
}

class TwoNamespaces : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        host_ = std::make_unique<NetworkNamespace>("rcdisc-host");
        viewer_ = std::make_unique<NetworkNamespace>("rcdisc-viewer");
        ASSERT_TRUE(host_->made());
        ASSERT_TRUE(viewer_->made());
        host_ns_ = host_->name();
        viewer_ns_ = viewer_->name();
        ASSERT_TRUE(
            run("ip link add rcd-host netns " + host_ns_ + " type veth peer name rcd-viewer netns " + viewer_ns_));
        ASSERT_TRUE(run("ip -n " + host_ns_ + " addr add 10.213.7.1/24 broadcast + dev rcd-host"));
        ASSERT_TRUE(run("ip -n " + viewer_ns_ + " addr add 10.213.7.2/24 broadcast + dev rcd-viewer"));
        // Public documentation addresses, reachable only between the two namespaces.
        ASSERT_TRUE(run("ip -n " + host_ns_ + " addr add 198.51.100.1/24 dev rcd-host"));
        ASSERT_TRUE(run("ip -n " + viewer_ns_ + " addr add 198.51.100.2/24 dev rcd-viewer"));
        for (const auto& [ns, dev] : {std::pair{host_ns_, "rcd-host"}, std::pair{viewer_ns_, "rcd-viewer"}}) {
            ASSERT_TRUE(run("ip -n " + ns + " link set " + dev + " up"));
        }
    }

    // Deleting either namespace takes the veth pair with it.
    std::unique_ptr<NetworkNamespace> host_, viewer_;
    std::string host_ns_, viewer_ns_;
};

TEST_F(TwoNamespaces, ViewerDiscoversHostByBroadcast) {
    std::unique_ptr<DiscoveryResponder> responder;
    in_network_namespace(host_ns_, [&] {
        // The veth end is the only Ethernet interface; its carrier comes up
        // once both ends are up.
        LanInterface lan;
        for (int i = 0; i < 500 && lan.address.empty(); ++i) {
            try {
                lan = choose_lan_interface("");
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(10ms);
            }
        }
        ASSERT_EQ(lan, (LanInterface{"10.213.7.1", "10.213.7.255"}));
        // The responder's thread is started from here and so lives in this namespace.
        responder = make_discovery_responder(lan, kCode, kSessionPort, kDiscoveryPort);
        bool bound = false;
        for (int i = 0; i < 5000 && !bound; ++i) {
            bound = udp_bound_here(kDiscoveryPort);
            if (!bound) std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(bound) << responder->last_error();
    });
    ASSERT_TRUE(responder);

    in_network_namespace(viewer_ns_, [&] {
        LanInterface lan;
        for (int i = 0; i < 500 && lan.address.empty(); ++i) {
            try {
                lan = choose_lan_interface("");
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(10ms);
            }
        }
        ASSERT_EQ(lan, (LanInterface{"10.213.7.2", "10.213.7.255"}));
        EXPECT_EQ(choose_lan_interface("10.213.7.2"), lan);
        const DiscoveredHost host =
            discover_host(lan, remote::identity::numeric_code(kCode), kDiscoveryPort, {}, 300ms);
        EXPECT_EQ(host, (DiscoveredHost{"10.213.7.1", kSessionPort, kCode}));

        // A query from a public address gets no reply; the responder keeps
        // answering private senders. Queries are handled in arrival order.
        const int from_public = udp_socket("198.51.100.2");
        const int from_private = udp_socket("10.213.7.2");
        send_query(from_public, 1, "198.51.100.1");
        send_query(from_private, 2, "198.51.100.1");
        EXPECT_EQ(reply_nonce(from_private, 5000), 2);
        EXPECT_EQ(reply_nonce(from_public, 0), -1);
        ::close(from_public);
        ::close(from_private);
    });
    EXPECT_EQ(responder->last_error(), "");
    responder.reset();
}

}  // namespace
