// test-labels: unit
// The responder and discover_host over real UDP sockets on 127.0.0.1 and
// 127.0.0.2. Every socket binds an explicit loopback address; ports are
// picked per test so tests can run in parallel.
#include "remote/lan/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/identity/device_code.hpp"
#include "remote/lan/discovery_flood_test_support.hpp"
#include "testing/error_text.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;
using remote::Bytes32;
using remote::lan::testing::udp_bound;
using namespace std::chrono_literals;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYA";
const LanInterface kLoopback{"127.0.0.1", "127.0.0.1"};
constexpr std::uint16_t kSessionPort = 48674;

Bytes32 nonce_of(std::uint8_t seed) {
    Bytes32 n{};
    n.fill(seed);
    return n;
}

sockaddr_in address_of(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A UDP socket bound to an explicit loopback address.
class TestSocket {
public:
    explicit TestSocket(const char* address, std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = address_of(address, port);
        bind_errno_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    }
    ~TestSocket() { ::close(fd_); }
    int bind_errno() const { return bind_errno_; }
    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        return ntohs(a.sin_port);
    }
    void send(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) const {
        ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    void send(const DiscoveryDatagram& d, const sockaddr_in& to) const { send({d.begin(), d.end()}, to); }
    // The next datagram, or nullopt after `limit` (only reached when a test fails).
    std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = 5s,
                                                     sockaddr_in* from = nullptr) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        std::vector<std::uint8_t> buffer(1024);
        sockaddr_in sender{};
        socklen_t size = sizeof sender;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &size);
        if (n < 0) return std::nullopt;
        if (from != nullptr) *from = sender;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

private:
    int fd_ = -1;
    int bind_errno_ = 0;
};

// A port nobody on 127.0.0.1 uses right now.
std::uint16_t free_port() {
    const TestSocket probe("127.0.0.1");
    return probe.port();
}

template <typename F>
bool eventually(F&& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

class Responder : public ::testing::Test {
protected:
    void start() {
        port_ = free_port();
        responder_ = make_discovery_responder(kLoopback, "abcd efgh ijkl mnop qrst uvwx ya", kSessionPort, port_);
        ASSERT_TRUE(eventually([&] { return udp_bound(port_); })) << responder_->last_error();
    }
    sockaddr_in target() const { return address_of("127.0.0.1", port_); }
    // The nonce of the next reply, after checking the rest of it.
    std::optional<Bytes32> next_reply_nonce(std::chrono::milliseconds limit = 5s) {
        const auto bytes = viewer_.receive(limit);
        if (!bytes) return std::nullopt;
        const auto reply = decode_discovery_reply(*bytes);
        EXPECT_TRUE(reply);
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->code, kCode);
        EXPECT_EQ(reply->port, kSessionPort);
        return reply->nonce;
    }

    std::uint16_t port_ = 0;
    std::unique_ptr<DiscoveryResponder> responder_;
    TestSocket viewer_{"127.0.0.1"};
};

TEST_F(Responder, AnswersNumericCodeAndDeviceCodeWithTheFullCode) {
    start();
    viewer_.send(encode_discovery_query(nonce_of(1), remote::identity::numeric_code(kCode)), target());
    EXPECT_EQ(next_reply_nonce(), nonce_of(1));
    viewer_.send(encode_discovery_query(nonce_of(2), kCode), target());
    EXPECT_EQ(next_reply_nonce(), nonce_of(2));
    EXPECT_EQ(responder_->last_error(), "");
}

TEST_F(Responder, IgnoresMalformedAndForeignQueries) {
    start();
    const auto good = encode_discovery_query(nonce_of(9), kCode);
    std::vector<std::vector<std::uint8_t>> ignored;
    auto add = [&](std::uint8_t seed, auto change) {
        auto q = encode_discovery_query(nonce_of(seed), kCode);
        std::vector<std::uint8_t> b(q.begin(), q.end());
        change(b);
        ignored.push_back(b);
    };
    add(1, [](auto& b) { b.pop_back(); });
    add(2, [](auto& b) { b.push_back(0); });
    add(3, [](auto& b) { b.resize(600, 0); });  // larger than the receive buffer
    add(4, [](auto& b) { b[67] = 1; });
    add(5, [](auto& b) { std::copy_n("RCHERE05", 8, b.begin()); });
    add(6, [](auto& b) { b[7] = '4'; });
    for (std::uint8_t seed : {7, 8}) {
        auto q = encode_discovery_query(nonce_of(seed), seed == 7 ? "QRSTUVWXYZ234567ABCDEFGHIE" : "ABCDEFGHI");
        ignored.emplace_back(q.begin(), q.end());
    }
    {  // the numeric code followed by a stray byte after its terminating zero
        auto q = encode_discovery_query(nonce_of(10), remote::identity::numeric_code(kCode));
        q[60] = '1';
        ignored.emplace_back(q.begin(), q.end());
    }
    ignored.emplace_back();  // an empty datagram
    for (const auto& bytes : ignored) viewer_.send(bytes, target());
    viewer_.send(good, target());
    EXPECT_EQ(next_reply_nonce(), nonce_of(9));  // the first reply answers the one good query
    EXPECT_EQ(responder_->last_error(), "");
}

TEST_F(Responder, AnswersEveryQueryOnceInArrivalOrder) {
    start();
    // Back to back, from the viewer and from two other senders (one of them
    // on the viewer's own address): each query gets exactly one reply, of
    // the query's own size, at its own source, in the order sent.
    const TestSocket same_address("127.0.0.1");
    const TestSocket other_address("127.0.0.2");
    const TestSocket* senders[] = {&viewer_, &same_address, &other_address};
    for (std::uint8_t seed = 1; seed <= 30; ++seed) {
        senders[seed % 3]->send(encode_discovery_query(nonce_of(seed), kCode), target());
    }
    for (std::uint8_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        sockaddr_in from{};
        const auto bytes = senders[seed % 3]->receive(5s, &from);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), kDiscoveryDatagramSize);
        const auto reply = decode_discovery_reply(*bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->nonce, nonce_of(seed));
        EXPECT_EQ(ntohs(from.sin_port), port_);
    }
    // Nothing more came: one reply per query.
    viewer_.send(encode_discovery_query(nonce_of(99), kCode), target());
    EXPECT_EQ(next_reply_nonce(), nonce_of(99));
    EXPECT_FALSE(same_address.receive(0ms));
    EXPECT_FALSE(other_address.receive(0ms));
}

TEST_F(Responder, BindsOnlyTheLoopbackAddressItWasGiven) {
    start();
    const TestSocket other("127.0.0.2", port_);
    EXPECT_EQ(other.bind_errno(), 0);
    const TestSocket same("127.0.0.1", port_);
    EXPECT_EQ(same.bind_errno(), EADDRINUSE);
}

TEST(ResponderFailures, BindFailureBecomesTheLastError) {
    const TestSocket taken("127.0.0.1");
    const auto responder = make_discovery_responder(kLoopback, kCode, kSessionPort, taken.port());
    ASSERT_TRUE(eventually([&] { return !responder->last_error().empty(); }));
    EXPECT_EQ(responder->last_error(), "Bind LAN discovery failed (errno " + std::to_string(EADDRINUSE) + ")");
}

TEST(ResponderFailures, InvalidOwnCodeFailsAtConstruction) {
    EXPECT_THAT([] { make_discovery_responder(kLoopback, "ABCDEFGHIJ", kSessionPort, free_port()); },
                ThrowsMessage<std::exception>(StrEq("Device code length or final padding bits are invalid")));
    EXPECT_THAT([] { make_discovery_responder(kLoopback, "ABCDEFGHIJKLMNOPQRSTUVWXY!", 1, free_port()); },
                ThrowsMessage<std::exception>(StrEq("Device code must contain 26 Base32 characters")));
}

TEST(ResponderFailures, UnparsableAddressBecomesTheLastError) {
    const auto responder = make_discovery_responder(LanInterface{"127.0.0.1.5", "127.0.0.1.5"}, kCode, 1, free_port());
    ASSERT_TRUE(eventually([&] { return !responder->last_error().empty(); }));
    EXPECT_EQ(responder->last_error(), "Invalid discovery address");
}

// Stand-ins for hosts: one socket on 127.0.0.1 receives the viewer's queries
// (the loopback "broadcast" address is the interface address itself); each
// planned reply goes out from a chosen socket on chosen attempts.
class FakeHosts {
public:
    struct Reply {
        const TestSocket* from;
        std::function<DiscoveryDatagram(const Bytes32& nonce)> make;
        std::vector<int> attempts;
    };

    void plan(Reply reply) { replies_.push_back(std::move(reply)); }
    void start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                sockaddr_in viewer{};
                const auto bytes = listener.receive(20ms, &viewer);
                if (!bytes) continue;
                const auto query = decode_discovery_query(*bytes);
                if (!query) continue;
                const int attempt = ++queries;
                for (const auto& r : replies_) {
                    if (std::find(r.attempts.begin(), r.attempts.end(), attempt) != r.attempts.end()) {
                        r.from->send(r.make(query->nonce), viewer);
                    }
                }
            }
        });
    }
    std::uint16_t port() const { return listener.port(); }

    TestSocket listener{"127.0.0.1"};
    TestSocket second{"127.0.0.2"};
    std::atomic<int> queries{0};

private:
    std::vector<Reply> replies_;
    std::jthread thread_;  // last: stops before the sockets close
};

auto reply_with(std::string code, std::uint16_t port) {
    return [code, port](const Bytes32& nonce) { return encode_discovery_reply(nonce, code, port); };
}

constexpr auto kShortWindow = 150ms;

DiscoveredHost discover(FakeHosts& hosts, std::string_view target, std::stop_token stop = {}) {
    return discover_host(kLoopback, target, hosts.port(), stop, kShortWindow);
}

TEST(DiscoverHost, SameReplyInEveryAttemptReturnsThatHost) {
    FakeHosts hosts;
    hosts.plan({&hosts.listener, reply_with(kCode, 5000), {1, 2, 3}});
    hosts.start();
    EXPECT_EQ(discover(hosts, remote::identity::numeric_code(kCode)), (DiscoveredHost{"127.0.0.1", 5000, kCode}));
    EXPECT_EQ(hosts.queries.load(), 3);  // listens through all three attempts
}

TEST(DiscoverHost, EnteredDeviceCodeIsNormalisedAndAnsweredFromAnyLoopbackSender) {
    FakeHosts hosts;
    hosts.plan({&hosts.second, reply_with("abcdefghijklmnopqrstuvwxya", 6000), {2}});
    hosts.start();
    EXPECT_EQ(discover(hosts, "abcde-fghij klmno-pqrst uvwxy-a"), (DiscoveredHost{"127.0.0.2", 6000, kCode}));
}

TEST(DiscoverHost, DisagreeingRepliesFailWithTheCollisionText) {
    struct Case {
        const char* name;
        bool from_second;
        std::uint16_t port;
        int attempt;
    } cases[] = {
        {"second address in the last attempt", true, 5000, 3},
        {"second address in the first attempt", true, 5000, 1},
        {"same address, other port", false, 5001, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHosts hosts;
        hosts.plan({&hosts.listener, reply_with(kCode, 5000), {1, 2, 3}});
        hosts.plan({c.from_second ? &hosts.second : &hosts.listener, reply_with(kCode, c.port), {c.attempt}});
        hosts.start();
        EXPECT_THAT([&] { discover(hosts, remote::identity::numeric_code(kCode)); },
                    ThrowsMessage<std::exception>(StrEq(kDiscoveryCollisionText)));
    }
}

TEST(DiscoverHost, IgnoredRepliesLeaveTheHostUnfound) {
    FakeHosts hosts;
    const auto all = std::vector<int>{1, 2, 3};
    hosts.plan(
        {&hosts.listener, [](const Bytes32&) { return encode_discovery_reply(nonce_of(0xEE), kCode, 5000); }, all});
    hosts.plan({&hosts.listener, reply_with("ABCDEFGHIJKLMNOPQRSTUVWXY1", 5000), all});
    hosts.plan({&hosts.listener, reply_with(kCode, 0), all});
    hosts.plan({&hosts.second, reply_with("QRSTUVWXYZ234567ABCDEFGHIE", 5000), all});
    hosts.plan({&hosts.listener,
                [](const Bytes32& nonce) {
                    auto d = encode_discovery_reply(nonce, kCode, 5000);
                    d[0] = 'X';
                    return d;
                },
                all});
    hosts.start();
    EXPECT_THAT([&] { discover(hosts, remote::identity::numeric_code(kCode)); },
                ThrowsMessage<std::exception>(StrEq(kDiscoveryNotFoundText)));
    EXPECT_EQ(hosts.queries.load(), 3);
}

TEST(DiscoverHost, InvalidTargetIsRefused) {
    FakeHosts hosts;
    EXPECT_THAT([&] { discover(hosts, "012345678"); },
                ThrowsMessage<std::exception>(StrEq("Device code must contain 26 Base32 characters")));
    EXPECT_THAT([&] { discover(hosts, "ABCDEFGHIJ"); },
                ThrowsMessage<std::exception>(StrEq("Device code length or final padding bits are invalid")));
}

TEST(DiscoverHost, StopRequestCancelsWithinOneWaitSlice) {
    FakeHosts hosts;
    hosts.plan({&hosts.listener, reply_with(kCode, 5000), {1}});
    hosts.start();
    std::stop_source stop;
    std::string outcome;
    std::chrono::steady_clock::duration took{};
    std::thread viewer([&] {
        const auto begin = std::chrono::steady_clock::now();
        outcome = test_support::error_of([&] { discover_host(kLoopback, kCode, hosts.port(), stop.get_token()); });
        took = std::chrono::steady_clock::now() - begin;
    });
    ASSERT_TRUE(eventually([&] { return hosts.queries.load() == 1; }));
    stop.request_stop();
    viewer.join();
    EXPECT_EQ(outcome, kDiscoveryCancelledText);  // a stop wins over a kept reply
    EXPECT_EQ(hosts.queries.load(), 1);
    // The whole discovery would take 2.1 s; a cancelled one ends long before.
    EXPECT_LT(took, 1500ms);
}

TEST(DiscoverHost, StopRequestedBeforehandSendsNothing) {
    FakeHosts hosts;  // not started: the test reads the listener itself
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THAT([&] { discover(hosts, kCode, stop.get_token()); },
                ThrowsMessage<std::exception>(StrEq(kDiscoveryCancelledText)));
    EXPECT_FALSE(hosts.listener.receive(0ms));
}

TEST(DiscoverHost, FindsARealResponder) {
    const std::uint16_t port = free_port();
    const auto responder = make_discovery_responder(kLoopback, kCode, kSessionPort, port);
    ASSERT_TRUE(eventually([&] { return udp_bound(port); }));
    EXPECT_EQ(discover_host(kLoopback, remote::identity::numeric_code(kCode), port, {}, kShortWindow),
              (DiscoveredHost{"127.0.0.1", kSessionPort, kCode}));
    EXPECT_EQ(responder->last_error(), "");
}

}  // namespace
