// Floods a real discovery responder on 127.0.0.1 with queries for its code
// from 127.0.0.2 to 127.0.0.255 (one socket each, in turn, spread over the
// flood threads) and reports what it costs the host and what a viewer on
// 127.0.0.1 still gets: queries sent and replies received a second, the
// responder thread's share of one core and its CPU time per query, the
// kernel's UDP receive-buffer drops, and the share of the viewer's queries
// (one every 10 ms) that were answered.
//
// usage: discovery_flood_bench [--rate QUERIES_PER_SECOND (0: as fast as the
//        threads can send; default 1000)] [--seconds S (5)] [--threads N (2)]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/identity/device_code.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/discovery_flood_test_support.hpp"

namespace {

using namespace remote::lan;
using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYA";

sockaddr_in address_of(const std::string& text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

int udp_socket(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = address_of(address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::perror(("bind " + address).c_str());
        std::exit(2);
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
}

// The kernel's count of UDP datagrams dropped for a full receive buffer.
unsigned long long udp_receive_buffer_errors() {
    std::ifstream in("/proc/net/snmp");
    for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
        if (names.rfind("Udp:", 0) != 0) continue;
        std::istringstream name_list(names), value_list(values);
        for (std::string name, value; name_list >> name && value_list >> value;) {
            if (name == "RcvbufErrors") return std::stoull(value);
        }
    }
    return 0;
}

DiscoveryDatagram query_with(std::mt19937& random, std::string_view code, remote::Bytes32* nonce_out = nullptr) {
    remote::Bytes32 nonce{};
    for (auto& b : nonce) b = static_cast<std::uint8_t>(random());
    if (nonce_out != nullptr) *nonce_out = nonce;
    return encode_discovery_query(nonce, code);
}

}  // namespace

int main(int argc, char** argv) {
    double rate = 1000;
    double seconds = 5;
    int threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rate") rate = std::atof(argv[i + 1]);
        if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
        if (flag == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    }
    const int probe = udp_socket("127.0.0.1");
    const std::uint16_t port = port_of(probe);
    ::close(probe);
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const auto responder = make_discovery_responder(lan, kCode, 48674, port);
    // Until the responder has bound its port (or failed to).
    const auto bound = [port] {
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
        std::ifstream table("/proc/net/udp");
        for (std::string line; std::getline(table, line);) {
            if (line.find(wanted) != std::string::npos) return true;
        }
        return false;
    };
    while (!bound() && responder->last_error().empty()) std::this_thread::sleep_for(1ms);
    if (!responder->last_error().empty()) {
        std::fprintf(stderr, "responder: %s\n", responder->last_error().c_str());
        return 2;
    }
    const std::string numeric = remote::identity::numeric_code(kCode);
    const sockaddr_in to = address_of("127.0.0.1", port);

    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> sent{0}, answered{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < threads; ++t) {
        flood.emplace_back([&, t] {
            std::vector<int> sockets;
            for (int last = 2 + t; last <= 255; last += threads)
                sockets.push_back(udp_socket("127.0.0." + std::to_string(last)));
            std::mt19937 random(static_cast<unsigned>(t + 1));
            const double per_ms = rate / 1000.0 / threads;
            double owed = 0;
            auto tick = steady_clock::now();
            std::size_t turn = 0;
            std::uint8_t reply[128];
            while (!stop) {
                owed += rate > 0 ? per_ms : 64;
                for (; owed >= 1; owed -= 1) {
                    const int fd = sockets[turn++ % sockets.size()];
                    while (::recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) ++answered;
                    const DiscoveryDatagram q = query_with(random, numeric);
                    if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
                        ++sent;
                }
                if (rate > 0) {
                    tick += 1ms;
                    std::this_thread::sleep_until(tick);
                }
            }
            for (const int fd : sockets) {
                while (::recv(fd, reply, sizeof reply, MSG_DONTWAIT) > 0) ++answered;
                ::close(fd);
            }
        });
    }

    // The viewer: one query every 10 ms, each with its own nonce.
    unsigned long long viewer_sent = 0, viewer_answered = 0;
    std::thread viewer([&] {
        const int fd = udp_socket("127.0.0.1");
        std::mt19937 random(99);
        std::set<remote::Bytes32> pending;
        std::uint8_t reply[128];
        auto tick = steady_clock::now();
        const auto drain = [&] {
            for (ssize_t n; (n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT)) > 0;) {
                const auto r = decode_discovery_reply(std::span<const std::uint8_t>(reply, std::size_t(n)));
                if (r && pending.erase(r->nonce) == 1) ++viewer_answered;
            }
        };
        while (!stop) {
            drain();
            remote::Bytes32 nonce{};
            const DiscoveryDatagram q = query_with(random, numeric, &nonce);
            pending.insert(nonce);
            if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
                ++viewer_sent;
            }
            tick += 10ms;
            std::this_thread::sleep_until(tick);
        }
        std::this_thread::sleep_for(50ms);
        drain();
        ::close(fd);
    });

    std::this_thread::sleep_for(200ms);  // warm up
    const unsigned long long sent_start = sent, answered_start = answered;
    const unsigned long long drops_start = udp_receive_buffer_errors();
    const auto cpu_start = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0);
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(duration<double>(seconds));
    const double wall = duration<double>(steady_clock::now() - start).count();
    const auto cpu_used = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0) - cpu_start;
    const unsigned long long sent_in = sent - sent_start, answered_in = answered - answered_start;
    const unsigned long long drops = udp_receive_buffer_errors() - drops_start;
    stop = true;
    for (auto& t : flood) t.join();
    viewer.join();

    std::printf("flood: %d threads, 254 senders, asked rate %s\n", threads,
                rate > 0 ? std::to_string(static_cast<long long>(rate)).c_str() : "unlimited");
    std::printf("queries sent      %10.0f /s\n", static_cast<double>(sent_in) / wall);
    std::printf("replies received  %10.0f /s\n", static_cast<double>(answered_in) / wall);
    std::printf("UDP buffer drops  %10.0f /s (whole machine)\n", static_cast<double>(drops) / wall);
    std::printf("responder thread  %10.1f %% of one core, %.2f us per reply\n",
                100.0 * static_cast<double>(cpu_used) / 1e9 / wall,
                answered_in > 0 ? static_cast<double>(cpu_used) / 1e3 / static_cast<double>(answered_in) : 0.0);
    std::printf(
        "viewer            %10llu of %llu queries answered (%.1f %%)\n", viewer_answered, viewer_sent,
        viewer_sent > 0 ? 100.0 * static_cast<double>(viewer_answered) / static_cast<double>(viewer_sent) : 0.0);
    std::printf("responder error   %s\n", responder->last_error().empty() ? "none" : responder->last_error().c_str());
    return 0;
}
