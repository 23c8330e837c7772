// test-labels: unit
#include "remote/lan/lan_host_connector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace remote::lan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";
const Clock::time_point kStart = Clock::time_point{} + 1h;

// A loopback listener whose kernel queue holds one connection, and that
// connection: every further attempt is dropped until the host takes it.
struct FullHost {
    SignalingSocket listener;
    SignalingSocket filler;
    std::uint16_t port = 0;

    FullHost() {
        listener = SignalingSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = lan_socket_address(kLoopback, 0);
        if (::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.fd(), 0) != 0) {
            throw std::runtime_error("listen");
        }
        port = listener.local_port();
        filler = SignalingSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in host = lan_socket_address(kLoopback, port);
        if (::connect(filler.fd(), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0)
            throw std::runtime_error("fill");
    }

    // Takes what the queue holds, leaving room for one.
    SignalingSocket take() const { return SignalingSocket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

std::uint16_t local_port(const SignalingSocket& s) { return s.local_port(); }

std::uint16_t peer_port(const SignalingSocket& s) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&peer), &size);
    return ntohs(peer.sin_port);
}

// Steps the connector every 10 ms of its clock from `from` to `to`,
// recording when each attempt was opened; none may complete.
void run(LanHostConnector& c, Clock::time_point from, Clock::time_point to, std::vector<Clock::duration>& opened_at) {
    for (Clock::time_point t = from; t <= to; t += 10ms) {
        const int before = c.opened();
        ASSERT_FALSE(c.step(t).has_value()) << "an attempt got through a full queue";
        if (c.opened() > before) opened_at.push_back(t - kStart);
        for (const LanHostConnector::Attempt& a : c.attempts()) {
            if (!a.first) {
                EXPECT_LT(t - a.opened, kLanSpreadAttemptLife) << "a further attempt outlived its life";
            }
        }
    }
}

// Against a full queue: the first attempt at the start and kept; further
// ones from 0.3 s on, each a drawn pause after the one before, each closed
// before its system would send it again; once the host takes a
// connection, the next attempt gets in.
TEST(LanHostConnector, SpreadsItsAttemptsAtDrawnTimesUntilOneGetsIn) {
    const struct {
        const char* name;
        std::vector<std::uint32_t> draws;  // pairs of 32-bit halves, one pair a pause
        std::vector<int> pauses_ms;        // what they give, cycled
    } cases[] = {
        {"lowest", {0, 0}, {50}},
        {"highest", {0, 100000}, {150}},
        {"mixed", {0, 37000, 0, 2500, 1, 0}, {87, 52, 74}},  // 2^32 % 100001 = 24347 µs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullHost host;
        std::size_t next = 0;
        LanHostConnector connector(kLoopback, kLoopback, host.port, kStart,
                                   [&] { return c.draws[next++ % c.draws.size()]; });
        std::vector<Clock::duration> opened_at;
        run(connector, kStart, kStart + 3s, opened_at);
        ASSERT_GE(opened_at.size(), 10u);
        EXPECT_EQ(opened_at[0], kLanSpreadStart);
        for (std::size_t i = 1; i < opened_at.size(); ++i) {
            const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(opened_at[i] - opened_at[i - 1]);
            // Steps come every 10 ms: an attempt opens at the first step at or past its time.
            const int wanted = c.pauses_ms[(i - 1) % c.pauses_ms.size()];
            EXPECT_GE(pause.count(), wanted / 10 * 10) << "attempt " << i;
            EXPECT_LE(pause.count(), wanted / 10 * 10 + 10) << "attempt " << i;
        }
        // The first attempt is still there, besides the young ones.
        ASSERT_FALSE(connector.attempts().empty());
        EXPECT_TRUE(connector.attempts().front().first);

        SignalingSocket taken = host.take();
        ASSERT_TRUE(taken.valid());
        // The next attempt finds the room; wait for it to complete.
        Clock::time_point t = connector.next_due();
        std::optional<SignalingSocket> in;
        while (!(in = connector.step(t))) {
            std::vector<pollfd> entries;
            for (const auto& a : connector.attempts()) entries.push_back({a.socket.fd(), POLLOUT, 0});
            ::poll(entries.data(), entries.size(), 100);
            t = std::max(t, connector.next_due());
        }
        EXPECT_TRUE(connector.attempts().empty());
        SignalingSocket accepted = host.take();
        ASSERT_TRUE(accepted.valid());
        EXPECT_EQ(peer_port(accepted), local_port(*in));
    }
}

// The pauses come from the kernel's generator: two viewers started at the
// same moment against the same full queue open their further attempts at
// different times, each within the bounds.
TEST(LanHostConnector, TwoViewersDrawDifferentTimes) {
    FullHost host;
    LanHostConnector a(kLoopback, kLoopback, host.port, kStart);
    LanHostConnector b(kLoopback, kLoopback, host.port, kStart);
    std::vector<Clock::duration> at_a, at_b;
    run(a, kStart, kStart + 2s, at_a);
    run(b, kStart, kStart + 2s, at_b);
    EXPECT_NE(at_a, at_b);
    std::set<long> pauses;
    for (std::size_t i = 1; i < at_a.size(); ++i) {
        const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(at_a[i] - at_a[i - 1]).count();
        EXPECT_GE(ms, 50);
        EXPECT_LE(ms, 160);
        pauses.insert(ms);
    }
    EXPECT_GT(pauses.size(), 2u);
}

TEST(LanHostConnector, EndsAtTheDeadlineOrARefusal) {
    {
        FullHost host;
        LanHostConnector connector(kLoopback, kLoopback, host.port, kStart, [] { return 7u; });
        EXPECT_FALSE(connector.step(kStart + kLanConnectLimit - 1ms).has_value());
        EXPECT_LE(connector.next_due(), kStart + kLanConnectLimit);
        try {
            connector.step(kStart + kLanConnectLimit);
            ADD_FAILURE() << "no deadline";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), kLanDeadlineText);
        }
    }
    // A port nobody listens on: refused, as a single connect was, whichever
    // attempt hears it.
    std::uint16_t closed_port;
    {
        SignalingSocket probe = listen_lan_signaling(kLoopback, 0);
        closed_port = probe.local_port();
    }
    const std::string refused = "Connect to LAN host failed (errno " + std::to_string(ECONNREFUSED) + ")";
    try {
        LanHostConnector connector(kLoopback, kLoopback, closed_port, kStart);
        for (Clock::time_point t = kStart; t < kStart + 1s; t += 10ms) {
            std::vector<pollfd> entries;
            for (const auto& a : connector.attempts()) entries.push_back({a.socket.fd(), POLLOUT, 0});
            ::poll(entries.data(), entries.size(), -1);
            connector.step(t);
        }
        ADD_FAILURE() << "connected to a closed port";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), refused);
    }
}

}  // namespace
