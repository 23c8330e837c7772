// test-labels: unit
// A real responder on 127.0.0.1 under floods of queries for its own code,
// from one address, from 254 addresses, from the viewer's address and from
// forged sources (the viewer's own address and port among them): a viewer's
// every query is still answered, and the real lookup finds the host in 10
// of 10 attempts. Every socket binds an explicit loopback address; forged
// datagrams carry loopback addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "remote/identity/device_code.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/discovery_flood_test_support.hpp"

namespace remote::lan::testing {
// Test names show the row's name.
void PrintTo(const FloodPlan& plan, std::ostream* out) { *out << plan.name; }
}  // namespace remote::lan::testing

namespace {

using namespace remote::lan;
using remote::Bytes32;
using remote::lan::testing::FloodPlan;
using remote::lan::testing::FloodSource;
using remote::lan::testing::kDiscoveryFloods;
using remote::lan::testing::udp_bound;
using namespace std::chrono_literals;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYA";
const LanInterface kLoopback{"127.0.0.1", "127.0.0.1"};
constexpr std::uint16_t kSessionPort = 48674;
constexpr int kAttempts = 10;

sockaddr_in address_of(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A UDP socket bound to 127.0.0.1 and a free port.
class ViewerSocket {
public:
    ViewerSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = address_of("127.0.0.1", 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    ~ViewerSocket() { ::close(fd_); }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }
    void send_query(const Bytes32& nonce, std::uint16_t to_port) const {
        const DiscoveryDatagram q = encode_discovery_query(nonce, kCode);
        const sockaddr_in to = address_of("127.0.0.1", to_port);
        ASSERT_EQ(::sendto(fd_, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(q.size()));
    }
    // Waits for the reply that carries `nonce`, counting the replies with
    // other nonces that come first; false after 10 s (only when the query
    // went unanswered).
    bool await_reply(const Bytes32& nonce, std::uint64_t& others) const {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        for (auto now = std::chrono::steady_clock::now(); now < limit; now = std::chrono::steady_clock::now()) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
            if (::poll(&p, 1, static_cast<int>(left)) != 1) continue;
            std::uint8_t buffer[128];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            const auto reply =
                decode_discovery_reply(std::span<const std::uint8_t>(buffer, n < 0 ? 0 : std::size_t(n)));
            if (!reply) continue;
            EXPECT_EQ(n, static_cast<ssize_t>(kDiscoveryDatagramSize));  // no larger than the query
            if (reply->nonce != nonce) {
                ++others;
                continue;
            }
            EXPECT_EQ(reply->code, kCode);
            EXPECT_EQ(reply->port, kSessionPort);
            return true;
        }
        return false;
    }

private:
    int fd_;
};

// A port nobody on 127.0.0.1 uses right now.
std::uint16_t free_port() { return ViewerSocket().port(); }

template <typename F>
bool eventually(F&& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

Bytes32 random_nonce() {
    static std::mt19937 random{std::random_device{}()};
    Bytes32 n{};
    for (auto& b : n) b = static_cast<std::uint8_t>(random());
    return n;
}

// A responder on a free port of 127.0.0.1 with the row's flood running
// against it, the flood already under way.
struct FloodedResponder {
    explicit FloodedResponder(const FloodPlan& plan)
        : port(free_port()), responder(make_discovery_responder(kLoopback, kCode, kSessionPort, port)) {
        EXPECT_TRUE(eventually([&] { return udp_bound(port); })) << responder->last_error();
        flood.emplace(plan, remote::identity::numeric_code(kCode), port);
        cpu_start = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0);
        began = std::chrono::steady_clock::now();
        if (flood->available()) flood->wait_sent(200);
    }
    // The responder thread's share of one core since the flood began, in percent.
    double cpu_percent() const {
        const auto used = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0) - cpu_start;
        const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed()).count();
        return wall > 0 ? 100.0 * static_cast<double>(used) / static_cast<double>(wall) : 0.0;
    }
    std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::now() - began; }
    double flood_rate() const {
        const double seconds = std::chrono::duration<double>(elapsed()).count();
        return seconds > 0 ? static_cast<double>(flood->sent()) / seconds : 0.0;
    }

    std::uint16_t port;
    std::unique_ptr<DiscoveryResponder> responder;
    std::optional<remote::lan::testing::DiscoveryFlood> flood;
    std::uint64_t cpu_start = 0;
    std::chrono::steady_clock::time_point began;
};

// Each row's flood runs while a viewer on 127.0.0.1 sends ten queries, one
// after the other, each with its own nonce: each one is answered. In the
// forged row the flood has seen the viewer's first query and sends as the
// viewer before the other nine.
class DiscoveryFlood : public ::testing::TestWithParam<FloodPlan> {};

TEST_P(DiscoveryFlood, EveryQueryOfTheViewerIsAnswered) {
    const FloodPlan& plan = GetParam();
    FloodedResponder host(plan);
    if (!host.flood->available()) GTEST_SKIP() << "the forged flood needs CAP_NET_RAW";
    const ViewerSocket viewer;
    std::uint64_t others = 0;
    int answered = 0;
    for (int query = 0; query < kAttempts; ++query) {
        const Bytes32 nonce = random_nonce();
        viewer.send_query(nonce, host.port);
        if (viewer.await_reply(nonce, others)) ++answered;
        if (query == 0 && plan.source == FloodSource::forged) {
            ASSERT_TRUE(eventually([&] { return host.flood->as_viewer() >= 200; }));
        }
    }
    EXPECT_EQ(answered, kAttempts);
    if (plan.source == FloodSource::forged) {
        EXPECT_GT(others, 0u);  // the forged queries reached the responder as the viewer's
    }
    std::printf(
        "[ figures  ] %s: %d of %d queries answered; flood %.0f queries a second, %llu replies to the flood, "
        "%llu replies to forged queries at the viewer; responder thread %.1f %% of one core\n",
        plan.name, answered, kAttempts, host.flood_rate(), static_cast<unsigned long long>(host.flood->answered()),
        static_cast<unsigned long long>(others), host.cpu_percent());
    EXPECT_EQ(host.responder->last_error(), "");
}

// The lookup the app runs (three broadcasts to 127.0.0.1, each with its
// listening window, here 300 ms) finds the host in 10 of 10 attempts under each flood.
TEST_P(DiscoveryFlood, TheLookupFindsTheHostInEveryAttempt) {
    const FloodPlan& plan = GetParam();
    FloodedResponder host(plan);
    if (!host.flood->available()) GTEST_SKIP() << "the forged flood needs CAP_NET_RAW";
    int found = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            const DiscoveredHost h =
                discover_host(kLoopback, remote::identity::numeric_code(kCode), host.port, {}, 300ms);
            EXPECT_EQ(h, (DiscoveredHost{"127.0.0.1", kSessionPort, kCode}));
            ++found;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "attempt " << attempt + 1 << ": " << e.what();
        }
    }
    EXPECT_EQ(found, kAttempts);
    std::printf(
        "[ figures  ] %s: found in %d of %d lookups; flood %.0f queries a second (%llu sent as the viewer); "
        "responder thread %.1f %% of one core\n",
        plan.name, found, kAttempts, host.flood_rate(), static_cast<unsigned long long>(host.flood->as_viewer()),
        host.cpu_percent());
    EXPECT_EQ(host.responder->last_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Floods, DiscoveryFlood, ::testing::ValuesIn(kDiscoveryFloods),
                         [](const ::testing::TestParamInfo<FloodPlan>& info) { return std::string(info.param.key); });

}  // namespace
