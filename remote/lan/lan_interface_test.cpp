// test-labels: unit
#include "remote/lan/lan_interface.hpp"
#include "testing/error_text.hpp"

#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;

constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_BROADCAST;

std::uint32_t ip(const char* text) { return *parse_ipv4(text); }

InterfaceAddress wired(const char* name, const char* address, const char* mask, unsigned flags = kUp) {
    return {name, flags, true, ip(address), ip(mask)};
}

TEST(PrivateAddressRule, Table) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"127.0.0.1", nullptr},
        {"127.255.255.254", nullptr},
        {"10.0.0.1", nullptr},
        {"10.255.255.255", nullptr},
        {"172.16.0.1", nullptr},
        {"172.31.255.255", nullptr},
        {"192.168.1.20", nullptr},
        {"172.15.255.255", "This stage accepts loopback and private LAN IPv4 addresses only"},
        {"172.32.0.0", "This stage accepts loopback and private LAN IPv4 addresses only"},
        {"192.169.0.1", "This stage accepts loopback and private LAN IPv4 addresses only"},
        {"8.8.8.8", "This stage accepts loopback and private LAN IPv4 addresses only"},
        {"0.0.0.0", "This stage accepts loopback and private LAN IPv4 addresses only"},
        {"169.254.1.1", "This stage accepts loopback and private LAN IPv4 addresses only"},
        {"", "Enter a numeric LAN IPv4 address"},
        {"localhost", "Enter a numeric LAN IPv4 address"},
        {"desk-pc.lan", "Enter a numeric LAN IPv4 address"},
        {"10.0.0", "Enter a numeric LAN IPv4 address"},
        {"10.0.0.256", "Enter a numeric LAN IPv4 address"},
        {"10.0.0.1 ", "Enter a numeric LAN IPv4 address"},
        {"::1", "Enter a numeric LAN IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(require_private_ipv4(c.text));
        } else {
            EXPECT_THROW(require_private_ipv4(c.text), std::invalid_argument);
            EXPECT_EQ(test_support::error_of([&] { require_private_ipv4(c.text); }), c.error);
        }
    }
}

TEST(ChooseLanInterface, PicksFirstQualifyingAddressWithItsBroadcast) {
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> list;
        const char* configured;
        LanInterface expected;  // empty address: no interface found
    } cases[] = {
        {"plain /24", {wired("eth0", "192.168.1.20", "255.255.255.0")}, "", {"192.168.1.20", "192.168.1.255"}},
        {"/8", {wired("eth0", "10.1.2.3", "255.0.0.0")}, "", {"10.1.2.3", "10.255.255.255"}},
        {"/30 still fits", {wired("eth0", "172.16.5.5", "255.255.255.252")}, "", {"172.16.5.5", "172.16.5.7"}},
        {"/31 and /32 skipped",
         {wired("eth0", "10.0.0.1", "255.255.255.254"), wired("eth1", "10.0.0.9", "255.255.255.255"),
          wired("eth2", "10.0.1.9", "255.255.254.0")},
         "",
         {"10.0.1.9", "10.0.1.255"}},
        {"non-contiguous mask skipped",
         {wired("eth0", "10.0.0.1", "255.0.255.0"), wired("eth1", "192.168.0.2", "255.255.255.128")},
         "",
         {"192.168.0.2", "192.168.0.127"}},
        {"down and not running skipped",
         {wired("eth0", "10.0.0.1", "255.255.255.0", IFF_BROADCAST),
          wired("eth1", "10.0.1.1", "255.255.255.0", IFF_UP | IFF_BROADCAST),
          wired("eth2", "10.0.2.1", "255.255.255.0")},
         "",
         {"10.0.2.1", "10.0.2.255"}},
        {"public address skipped",
         {wired("eth0", "203.0.113.7", "255.255.255.0"), wired("eth1", "192.168.7.7", "255.255.255.0")},
         "",
         {"192.168.7.7", "192.168.7.255"}},
        {"loopback, point-to-point and non-Ethernet skipped without a configured address",
         {wired("lo", "127.0.0.1", "255.0.0.0", kUp | IFF_LOOPBACK),
          wired("lo", "10.9.9.9", "255.255.255.0", kUp | IFF_LOOPBACK),
          wired("tun0", "10.8.0.2", "255.255.255.0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT),
          {"wg0", kUp, false, ip("10.7.0.2"), ip("255.255.255.0")}},
         "",
         {}},
        {"configured address: any link type, text must match",
         {wired("eth0", "192.168.1.20", "255.255.255.0"),
          {"wg0", IFF_UP | IFF_RUNNING, false, ip("10.7.0.2"), ip("255.255.0.0")}},
         "10.7.0.2",
         {"10.7.0.2", "10.7.255.255"}},
        {"configured address absent", {wired("eth0", "192.168.1.20", "255.255.255.0")}, "192.168.1.21", {}},
        {"configured address on a down interface",
         {wired("eth0", "192.168.1.20", "255.255.255.0", 0)},
         "192.168.1.20",
         {}},
        {"empty list", {}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected.address.empty()) {
            EXPECT_THAT([&] { choose_lan_interface(c.configured, c.list); },
                        ThrowsMessage<std::exception>(StrEq(kNoLanInterfaceText)));
        } else {
            EXPECT_EQ(choose_lan_interface(c.configured, c.list), c.expected);
        }
    }
}

TEST(ChooseLanInterface, ConfiguredAddressRules) {
    const std::vector<InterfaceAddress> none;
    EXPECT_EQ(choose_lan_interface("127.0.0.1", none), (LanInterface{"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(choose_lan_interface("127.0.0.2"), (LanInterface{"127.0.0.2", "127.0.0.2"}));
    EXPECT_THAT(
        [] { choose_lan_interface("8.8.8.8"); },
        ThrowsMessage<std::exception>(StrEq("This stage accepts loopback and private LAN IPv4 addresses only")));
    EXPECT_THAT([] { choose_lan_interface("my-host"); },
                ThrowsMessage<std::exception>(StrEq("Enter a numeric LAN IPv4 address")));
}

TEST(ReadInterfaceAddresses, ListsTheLoopbackInterface) {
    const auto list = read_interface_addresses();
    bool loopback = false;
    for (const auto& item : list) {
        if (item.address == ip("127.0.0.1")) {
            loopback = true;
            EXPECT_NE(item.flags & IFF_LOOPBACK, 0u);
            EXPECT_FALSE(item.ethernet_link);
            EXPECT_EQ(item.netmask, ip("255.0.0.0"));
        }
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
