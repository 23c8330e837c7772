#include "remote/lan/lan_interface.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>

#include "remote/common/errors.hpp"

namespace remote::lan {

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    const std::string copy(text);
    in_addr value{};
    if (inet_pton(AF_INET, copy.c_str(), &value) != 1) return std::nullopt;
    return ntohl(value.s_addr);
}

std::string format_ipv4(std::uint32_t address) {
    in_addr value{};
    value.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

namespace {

bool in_prefix(std::uint32_t address, std::uint32_t network, int prefix) noexcept {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
}

bool is_private_ipv4(std::uint32_t address) noexcept {
    return in_prefix(address, 0x0A000000u, 8) || in_prefix(address, 0xAC100000u, 12) ||
           in_prefix(address, 0xC0A80000u, 16);
}

// Prefix length of a contiguous netmask, or -1.
int prefix_length(std::uint32_t mask) noexcept {
    const std::uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0) return -1;  // host bits must be a run of low ones
    return __builtin_popcount(mask);
}

}  // namespace

bool is_loopback_or_private_ipv4(std::uint32_t address) noexcept {
    return in_prefix(address, 0x7F000000u, 8) || is_private_ipv4(address);
}

void require_private_ipv4(std::string_view address) {
    const auto value = parse_ipv4(address);
    if (!value) throw std::invalid_argument(std::string(kNotNumericAddressText));
    if (!is_loopback_or_private_ipv4(*value)) throw std::invalid_argument(std::string(kNotPrivateAddressText));
}

std::vector<InterfaceAddress> read_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) throw_errno_failure("Read LAN interfaces", errno);
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
    std::map<std::string, bool> ethernet;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        ethernet[entry->ifa_name] = link->sll_hatype == ARPHRD_ETHER;
    }
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress item;
        item.name = entry->ifa_name;
        item.flags = entry->ifa_flags;
        const auto found = ethernet.find(item.name);
        item.ethernet_link = found != ethernet.end() && found->second;
        item.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
            item.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
        }
        out.push_back(std::move(item));
    }
    return out;
}

LanInterface choose_lan_interface(std::string_view configured, std::span<const InterfaceAddress> interfaces) {
    if (!configured.empty()) {
        require_private_ipv4(configured);
        if (configured.starts_with("127.")) return {std::string(configured), std::string(configured)};
    }
    for (const InterfaceAddress& item : interfaces) {
        const unsigned running = IFF_UP | IFF_RUNNING;
        if ((item.flags & running) != running) continue;
        if (configured.empty() &&
            (!item.ethernet_link || (item.flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0)) {
            continue;
        }
        const std::string text = format_ipv4(item.address);
        if (!configured.empty() && text != configured) continue;
        if (!is_private_ipv4(item.address)) continue;
        const int prefix = prefix_length(item.netmask);
        if (prefix < 1 || prefix > 30) continue;
        return {text, format_ipv4(item.address | ~item.netmask)};
    }
    throw std::runtime_error(std::string(kNoLanInterfaceText));
}

LanInterface choose_lan_interface(std::string_view configured) {
    if (!configured.empty()) {
        require_private_ipv4(configured);
        if (configured.starts_with("127.")) return {std::string(configured), std::string(configured)};
    }
    const std::vector<InterfaceAddress> interfaces = read_interface_addresses();
    return choose_lan_interface(configured, interfaces);
}

}  // namespace remote::lan
