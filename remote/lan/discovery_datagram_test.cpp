// test-labels: unit
#include "remote/lan/discovery_datagram.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "remote/identity/device_code.hpp"

namespace {

using namespace remote::lan;
using remote::Bytes32;

const std::string kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYA";
const std::string kOtherCode = "QRSTUVWXYZ234567ABCDEFGHIE";

Bytes32 nonce_of(std::uint8_t seed) {
    Bytes32 n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(seed + i);
    return n;
}

std::vector<std::uint8_t> bytes_of(const DiscoveryDatagram& d) { return {d.begin(), d.end()}; }

TEST(DiscoveryDatagram, QueryLayout) {
    const auto d = encode_discovery_query(nonce_of(1), "123456789");
    EXPECT_EQ(std::string(d.begin(), d.begin() + 8), "RCFIND05");
    EXPECT_EQ(d[8], 1);
    EXPECT_EQ(d[39], 32);
    EXPECT_EQ(std::string(d.begin() + 40, d.begin() + 49), "123456789");
    for (std::size_t i = 49; i < 68; ++i) EXPECT_EQ(d[i], 0) << i;

    const auto q = decode_discovery_query(d);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->nonce, nonce_of(1));
    EXPECT_EQ(q->code, "123456789");
    EXPECT_THROW(encode_discovery_query(nonce_of(1), ""), std::invalid_argument);
    EXPECT_THROW(encode_discovery_query(nonce_of(1), kCode + "A"), std::invalid_argument);
    EXPECT_THROW(encode_discovery_query(nonce_of(1), std::string("12\0", 3)), std::invalid_argument);
}

TEST(DiscoveryDatagram, ReplyLayout) {
    const auto d = encode_discovery_reply(nonce_of(7), kCode, 48674);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 8), "RCHERE05");
    EXPECT_EQ(std::string(d.begin() + 40, d.begin() + 66), kCode);
    EXPECT_EQ(d[66], 0xBE);  // 48674 = 0xBE22, big-endian
    EXPECT_EQ(d[67], 0x22);
    const auto r = decode_discovery_reply(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nonce, nonce_of(7));
    EXPECT_EQ(r->code, kCode);
    EXPECT_EQ(r->port, 48674);
    EXPECT_THROW(encode_discovery_reply(nonce_of(7), "123456789", 1), std::invalid_argument);
}

TEST(DiscoveryDatagram, MalformedQueriesAreNotQueries) {
    const auto good = bytes_of(encode_discovery_query(nonce_of(1), "123456789"));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, auto change) {
        auto b = good;
        change(b);
        cases.push_back({name, b});
    };
    with("one byte short", [](auto& b) { b.pop_back(); });
    with("one byte long", [](auto& b) { b.push_back(0); });
    with("empty", [](auto& b) { b.clear(); });
    with("reply magic", [](auto& b) { std::copy_n("RCHERE05", 8, b.begin()); });
    with("older version", [](auto& b) { b[7] = '4'; });
    with("lower-case magic", [](auto& b) { b[0] = 'r'; });
    with("port set (low byte)", [](auto& b) { b[67] = 1; });
    with("port set (high byte)", [](auto& b) { b[66] = 1; });
    with("byte after the terminating zero", [](auto& b) { b[50] = 'X'; });
    with("last code byte after the zero", [](auto& b) { b[65] = '1'; });
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_discovery_query(c.bytes)) << c.name;
    }
    // A full 26-byte code has no terminating zero and is a query.
    const auto full = decode_discovery_query(encode_discovery_query(nonce_of(1), kCode));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->code, kCode);
    EXPECT_FALSE(decode_discovery_reply(good));
    EXPECT_FALSE(decode_discovery_query(encode_discovery_reply(nonce_of(1), kCode, 1)));
}

TEST(DiscoveryDatagram, QueryMatchesOwnCodeOrNumericCodeExactly) {
    const std::string numeric = remote::identity::numeric_code(kCode);
    struct Case {
        std::string code;
        bool matches;
    } cases[] = {
        {kCode, true},
        {numeric, true},
        {kOtherCode, false},
        {"abcdefghijklmnopqrstuvwxya", false},  // queries carry normalised codes
        {"ABCDE-FGHIJKLMNOPQRSTUVWXY", false},
        {numeric.substr(0, 8), false},
        {"0" + numeric.substr(1), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discovery_query_matches(DiscoveryQuery{nonce_of(0), c.code}, kCode, numeric), c.matches) << c.code;
    }
}

TEST(DiscoveryDatagram, ViewerAcceptsOnlyMatchingRepliesFromPrivateSenders) {
    const Bytes32 nonce = nonce_of(3);
    const std::string numeric = remote::identity::numeric_code(kCode);
    const auto reply = [&](const std::string& code, std::uint16_t port, const Bytes32& n) {
        return bytes_of(encode_discovery_reply(n, code, port));
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string target;
        std::string sender;
        bool accepted;
    } cases[] = {
        {"numeric target", reply(kCode, 48674, nonce), numeric, "192.168.1.20", true},
        {"device-code target", reply(kCode, 48674, nonce), kCode, "10.0.0.2", true},
        {"lower-case code field normalises", reply("abcdefghijklmnopqrstuvwxya", 5, nonce), kCode, "127.0.0.2", true},
        {"wrong nonce", reply(kCode, 48674, nonce_of(4)), numeric, "192.168.1.20", false},
        {"port 0", reply(kCode, 0, nonce), numeric, "192.168.1.20", false},
        {"other device", reply(kOtherCode, 48674, nonce), numeric, "192.168.1.20", false},
        {"malformed code field", reply("ABCDEFGHIJKLMNOPQRSTUVWXY1", 48674, nonce), kCode, "192.168.1.20", false},
        {"padding bits set", reply("ABCDEFGHIJKLMNOPQRSTUVWXYB", 48674, nonce), kCode, "192.168.1.20", false},
        {"zero bytes in code field", reply(std::string(26, '\0'), 48674, nonce), kCode, "192.168.1.20", false},
        {"public sender", reply(kCode, 48674, nonce), numeric, "203.0.113.5", false},
        {"link-local sender", reply(kCode, 48674, nonce), numeric, "169.254.0.9", false},
        {"query, not reply", bytes_of(encode_discovery_query(nonce, kCode)), kCode, "192.168.1.20", false},
        {"short", std::vector<std::uint8_t>(67, 0), kCode, "192.168.1.20", false},
    };
    for (const auto& c : cases) {
        const auto host = accept_discovery_reply(c.bytes, nonce, c.target, c.sender);
        EXPECT_EQ(host.has_value(), c.accepted) << c.name;
        if (host) {
            EXPECT_EQ(host->address, c.sender);
            EXPECT_EQ(host->device_code, kCode);
        }
    }
    const auto host = accept_discovery_reply(reply(kCode, 48674, nonce), nonce, numeric, "192.168.1.20");
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, (DiscoveredHost{"192.168.1.20", 48674, kCode}));
}

}  // namespace
