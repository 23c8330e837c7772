#pragma once
// Floods of discovery queries for a host's code, for tests that check a
// viewer still finds the host meanwhile. A flood runs on its own thread from
// construction to destruction and sends its queries to a responder on
// 127.0.0.1, paced per millisecond; every socket binds an explicit loopback
// address, and forged datagrams carry loopback addresses only.
//
// The forged flood (needs CAP_NET_RAW; `available()` is false without it)
// is the client that has read the responder: it reads every query sent to
// the responder port, and once it has seen a query that is not its own it
// sends half of its queries from that query's address and port (the
// viewer's) with fresh nonces, the other half from a fresh random loopback
// address and port each, so a budget kept per sender, per address and port
// or in any table of senders is spent or churned for the viewer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote/lan/discovery_datagram.hpp"

namespace remote::lan::testing {

// True once a UDP socket is bound to 127.0.0.1:port (read from the kernel's
// socket table, so the check never takes the port itself).
inline bool udp_bound(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    for (std::string line; std::getline(table, line);) {
        if (line.find(wanted) != std::string::npos) return true;
    }
    return false;
}

enum class FloodSource {
    one_address,     // 127.0.0.2, one socket
    many_addresses,  // 127.0.0.2 to 127.0.0.255, one socket each, in turn
    viewer_address,  // 127.0.0.1 (the viewer's address) from 16 other ports, in turn
    forged,          // forged sources, see above
};

struct FloodPlan {
    const char* name;
    const char* key;  // the name as one identifier
    FloodSource source;
    int per_ms;  // queries sent each millisecond
};

// The rows every discovery flood table runs.
inline constexpr FloodPlan kDiscoveryFloods[] = {
    {"one address, 1000 queries a second", "OneAddress", FloodSource::one_address, 1},
    {"127.0.0.2 to 127.0.0.255 in turn, 4000 queries a second", "ManyAddresses", FloodSource::many_addresses, 4},
    {"the viewer's address from 16 other ports, 1000 queries a second", "ViewerAddress", FloodSource::viewer_address,
     1},
    {"forged: the viewer's own address and port with fresh nonces, and a random loopback source each, 2000 "
     "queries a second",
     "Forged", FloodSource::forged, 2},
};

// The first bytes of every nonce a flood sends, so the forged flood tells
// its own queries from the viewer's.
inline constexpr std::uint8_t kFloodNonceTag[4] = {'F', 'L', 'O', 'D'};

class DiscoveryFlood {
public:
    DiscoveryFlood(const FloodPlan& plan, std::string code, std::uint16_t responder_port)
        : plan_(plan), code_(std::move(code)), port_(responder_port) {
        switch (plan.source) {
        case FloodSource::one_address: sockets_.push_back(udp_socket("127.0.0.2")); break;
        case FloodSource::many_addresses:
            for (int last = 2; last <= 255; ++last) {
                sockets_.push_back(udp_socket(("127.0.0." + std::to_string(last)).c_str()));
            }
            break;
        case FloodSource::viewer_address:
            for (int i = 0; i < 16; ++i) sockets_.push_back(udp_socket("127.0.0.1"));
            break;
        case FloodSource::forged:
            forger_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
            sniffer_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
            if (sniffer_ >= 0) {
                const sockaddr_in local = address_of("127.0.0.1", 0);
                if (::bind(sniffer_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
                    ::close(sniffer_);
                    sniffer_ = -1;
                }
            }
            break;
        }
        if (!available()) return;
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~DiscoveryFlood() {
        thread_ = {};  // stops and joins before the sockets close
        for (const int fd : sockets_) ::close(fd);
        if (forger_ >= 0) ::close(forger_);
        if (sniffer_ >= 0) ::close(sniffer_);
    }
    DiscoveryFlood(const DiscoveryFlood&) = delete;
    DiscoveryFlood& operator=(const DiscoveryFlood&) = delete;

    // False when the forged flood cannot open its raw sockets.
    bool available() const {
        if (plan_.source == FloodSource::forged) return forger_ >= 0 && sniffer_ >= 0;
        for (const int fd : sockets_) {
            if (fd < 0) return false;
        }
        return true;
    }
    std::uint64_t sent() const { return sent_; }
    // Replies that reached the flood's own sockets (none for the forged one).
    std::uint64_t answered() const { return answered_; }
    // Forged queries sent from the viewer's own address and port.
    std::uint64_t as_viewer() const { return as_viewer_; }
    // Blocks until the flood has sent `count` queries (and, for the forged
    // flood, nothing more is needed: it waits for the viewer by itself).
    void wait_sent(std::uint64_t count) const {
        while (sent_ < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    static sockaddr_in address_of(const char* text, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    }
    static int udp_socket(const char* address) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in a = address_of(address, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    DiscoveryDatagram next_query() {
        Bytes32 nonce{};
        for (auto& b : nonce) b = static_cast<std::uint8_t>(random_());
        std::memcpy(nonce.data(), kFloodNonceTag, sizeof kFloodNonceTag);
        return encode_discovery_query(nonce, code_);
    }

    void run(std::stop_token stop) {
        const sockaddr_in responder = address_of("127.0.0.1", port_);
        std::size_t turn = 0;
        auto tick = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            for (int i = 0; i < plan_.per_ms; ++i) {
                const DiscoveryDatagram query = next_query();
                if (plan_.source == FloodSource::forged) {
                    forge(query, turn % 2 == 0);
                } else {
                    const int fd = sockets_[turn % sockets_.size()];
                    // The replies to this socket's earlier queries first.
                    std::uint8_t reply[128];
                    while (::recv(fd, reply, sizeof reply, MSG_DONTWAIT) == static_cast<ssize_t>(query.size())) {
                        ++answered_;
                    }
                    if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&responder),
                                 sizeof responder) == static_cast<ssize_t>(query.size())) {
                        ++sent_;
                    }
                }
                ++turn;
            }
            if (plan_.source == FloodSource::forged) sniff();
            // Paces the load. A tick a little late sends at once, which
            // keeps the row's rate over the usual wake-up delays; after a
            // longer stall (a loaded machine did not run this thread) the
            // queries it missed are not sent in one burst on top, which the
            // row does not measure: at most 2 ms of them are made up.
            tick = std::max(tick + std::chrono::milliseconds(1),
                            std::chrono::steady_clock::now() - std::chrono::milliseconds(2));
            std::this_thread::sleep_until(tick);
        }
    }

    // Remembers the source of the latest query to the responder that is not
    // one of the flood's own.
    void sniff() {
        std::uint8_t packet[2048];
        for (;;) {
            const ssize_t n = ::recv(sniffer_, packet, sizeof packet, MSG_DONTWAIT);
            if (n < 0) return;
            const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
            if (static_cast<std::size_t>(n) != header + 8 + kDiscoveryDatagramSize) continue;
            const std::uint8_t* udp = packet + header;
            if ((udp[2] << 8 | udp[3]) != port_) continue;
            const std::uint8_t* payload = udp + 8;
            if (std::memcmp(payload, kDiscoveryQueryMagic.data(), 8) != 0) continue;
            if (std::memcmp(payload + 8, kFloodNonceTag, sizeof kFloodNonceTag) == 0) continue;
            std::memcpy(&viewer_address_, packet + 12, 4);
            std::memcpy(&viewer_port_, udp, 2);
            seen_viewer_ = true;
        }
    }

    // One forged query: from the viewer's address and port once seen (when
    // `as_viewer`), else from a random address in 127.0.0.2 to
    // 127.255.255.254 and a random port.
    void forge(const DiscoveryDatagram& query, bool as_viewer) {
        std::uint8_t packet[20 + 8 + kDiscoveryDatagramSize] = {};
        std::uint32_t source = htonl(0x7F000000u | static_cast<std::uint32_t>(2 + random_() % 0xFFFFFCu));
        std::uint16_t source_port = htons(static_cast<std::uint16_t>(1024 + random_() % 60000));
        if (as_viewer && seen_viewer_) {
            source = viewer_address_;
            source_port = viewer_port_;
            ++as_viewer_;
        }
        const std::uint32_t destination = htonl(0x7F000001u);
        const std::uint16_t total = htons(sizeof packet);
        const std::uint16_t udp_length = htons(8 + kDiscoveryDatagramSize);
        const std::uint16_t destination_port = htons(port_);
        packet[0] = 0x45;
        std::memcpy(packet + 2, &total, 2);
        packet[8] = 64;           // time to live
        packet[9] = IPPROTO_UDP;  // the kernel fills in the header checksum
        std::memcpy(packet + 12, &source, 4);
        std::memcpy(packet + 16, &destination, 4);
        std::memcpy(packet + 20, &source_port, 2);
        std::memcpy(packet + 22, &destination_port, 2);
        std::memcpy(packet + 24, &udp_length, 2);  // checksum 0: none, as IPv4 allows
        std::memcpy(packet + 28, query.data(), query.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destination;
        if (::sendto(forger_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(sizeof packet)) {
            ++sent_;
        }
    }

    const FloodPlan plan_;
    const std::string code_;
    const std::uint16_t port_;
    std::vector<int> sockets_;
    int forger_ = -1;
    int sniffer_ = -1;
    std::mt19937 random_{std::random_device{}()};
    bool seen_viewer_ = false;
    std::uint32_t viewer_address_ = 0;  // network order
    std::uint16_t viewer_port_ = 0;     // network order
    std::atomic<std::uint64_t> sent_{0}, answered_{0}, as_viewer_{0};
    std::jthread thread_;  // last: starts after every member above exists
};

// The CPU time, in nanoseconds, that this process's thread named `name` has
// used so far; nullopt when no thread has that name.
inline std::optional<std::uint64_t> thread_cpu_ns(std::string_view name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    std::optional<std::uint64_t> out;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        std::uint64_t ns = 0;
        if (std::ifstream(task + "/schedstat") >> ns) out = ns;
        break;
    }
    ::closedir(tasks);
    return out;
}

}  // namespace remote::lan::testing
