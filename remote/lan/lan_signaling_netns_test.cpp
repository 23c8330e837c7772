// test-labels: net
// The viewer connects to the host even when every port of the local port
// range is taken by connections of the viewer's own address to another port
// (another program's, established or closed and in TIME_WAIT): its signaling
// port is chosen at the connect, where a port only has to be free towards the
// host's address and port. Each case runs in a network namespace of this
// test's own with a local port range of ten ports, on that namespace's
// loopback. Needs root (CAP_SYS_ADMIN) and iproute2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/lan/lan_signaling.hpp"
#include "testing/network_namespace.hpp"

namespace {

using namespace remote::lan;
using test_support::in_network_namespace;
using test_support::NetworkNamespace;

constexpr const char* kOwn = "127.0.0.1";
constexpr std::uint16_t kFirstLocalPort = 40000;
constexpr std::uint16_t kLastLocalPort = 40009;
constexpr std::uint16_t kHostPort = 48674;   // outside the local range
constexpr std::uint16_t kOtherPort = 48675;  // another program's server, outside it too

// TCP states as /proc/net/tcp writes them.
constexpr unsigned kEstablished = 0x01;
constexpr unsigned kTimeWait = 0x06;

std::set<std::uint16_t> whole_local_range() {
    std::set<std::uint16_t> ports;
    for (unsigned port = kFirstLocalPort; port <= kLastLocalPort; ++port)
        ports.insert(static_cast<std::uint16_t>(port));
    return ports;
}

// The calling thread's namespace only: /proc/sys/net is the namespace's own.
void narrow_local_port_range() {
    const std::string wanted = std::to_string(kFirstLocalPort) + " " + std::to_string(kLastLocalPort);
    const char* const path = "/proc/sys/net/ipv4/ip_local_port_range";
    {
        std::ofstream out(path);
        out << wanted << '\n';
        ASSERT_TRUE(out.flush()) << path;
    }
    unsigned first = 0, last = 0;
    std::ifstream in(path);
    ASSERT_TRUE(in >> first >> last) << path;
    ASSERT_EQ(first, kFirstLocalPort);
    ASSERT_EQ(last, kLastLocalPort);
}

// The local ports of this namespace's TCP sockets in `state` that lead to
// `remote_port`.
std::set<std::uint16_t> local_ports(unsigned state, std::uint16_t remote_port) {
    std::set<std::uint16_t> ports;
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned local_address = 0, local_port = 0, peer_address = 0, peer_port = 0, entry_state = 0;
        if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x", &local_address, &local_port, &peer_address, &peer_port,
                        &entry_state) == 5 &&
            entry_state == state && peer_port == remote_port) {
            ports.insert(static_cast<std::uint16_t>(local_port));
        }
    }
    return ports;
}

sockaddr_in own_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connection as an ordinary program opens one: a blocking socket without a
// bind of its own.
SignalingSocket plain_connection(std::uint16_t port) {
    SignalingSocket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid()) throw std::runtime_error("socket failed");
    const sockaddr_in to = own_address(port);
    if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        throw std::runtime_error("connect failed (errno " + std::to_string(errno) + ")");
    }
    return client;
}

// The errno of binding a new socket to the own address with port 0, 0 when
// it could be bound.
int bind_own_address_error() {
    SignalingSocket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in own = own_address(0);
    return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 ? 0 : errno;
}

enum class Held { established, time_wait };

struct Case {
    const char* name;
    Held held;
};

// Takes every port of the local range with a connection from the own
// address to another server of this namespace; the returned sockets hold
// the established ones.
std::vector<SignalingSocket> take_local_range(Held held) {
    std::vector<SignalingSocket> open;
    SignalingSocket other = listen_lan_signaling(kOwn, kOtherPort);
    for (std::size_t i = 0; i < whole_local_range().size(); ++i) {
        SignalingSocket client = plain_connection(kOtherPort);
        SignalingSocket server = accept_lan_viewer(other, {});
        if (held == Held::established) {
            open.push_back(std::move(client));
            open.push_back(std::move(server));
            continue;
        }
        // The client closes first. Once it has read the server's FIN too, the
        // kernel holds its port in TIME_WAIT.
        if (::shutdown(client.fd(), SHUT_WR) != 0) throw std::runtime_error("shutdown failed");
        std::uint8_t byte = 0;
        wait_socket_ready(server, SignalDirection::receive, {});
        if (::recv(server.fd(), &byte, 1, 0) != 0) throw std::runtime_error("expected the client's FIN");
        server.reset();
        if (::recv(client.fd(), &byte, 1, 0) != 0) throw std::runtime_error("expected the server's FIN");
    }
    return open;
}

TEST(LanSignalingNamespace, ViewerConnectsWhileTheLocalPortRangeIsTakenTowardsAnotherPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::array cases{
        Case{"established", Held::established},
        Case{"time-wait", Held::time_wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkNamespace ns(std::string("rcsig-") + c.name);
        ASSERT_TRUE(ns.made());
        in_network_namespace(ns.name(), [&] {
            ASSERT_NO_FATAL_FAILURE(narrow_local_port_range());
            SignalingSocket host_listener = listen_lan_signaling(kOwn, kHostPort);
            const std::vector<SignalingSocket> held = take_local_range(c.held);
            ASSERT_EQ(local_ports(c.held == Held::established ? kEstablished : kTimeWait, kOtherPort),
                      whole_local_range());
            // A port chosen at the bind finds none free.
            ASSERT_EQ(bind_own_address_error(), EADDRINUSE);

            // An exception here fails the case with its text.
            SignalingSocket viewer = connect_lan_host(kOwn, kOwn, kHostPort, {});
            SignalingSocket host = accept_lan_viewer(host_listener, {});
            EXPECT_TRUE(whole_local_range().contains(viewer.local_port())) << viewer.local_port();

            std::uint8_t byte = 0x5A;
            transfer_exact(viewer, &byte, 1, SignalDirection::send, {});
            byte = 0;
            transfer_exact(host, &byte, 1, SignalDirection::receive, {});
            EXPECT_EQ(byte, 0x5A);
            byte = 0xA5;
            transfer_exact(host, &byte, 1, SignalDirection::send, {});
            byte = 0;
            transfer_exact(viewer, &byte, 1, SignalDirection::receive, {});
            EXPECT_EQ(byte, 0xA5);
        });
    }
}

}  // namespace
