#pragma once
// The local IPv4 interface that LAN discovery and LAN signaling use, and the
// rule that a LAN peer's address is loopback or private.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remote::lan {

inline constexpr std::string_view kNotNumericAddressText = "Enter a numeric LAN IPv4 address";
inline constexpr std::string_view kNotPrivateAddressText =
    "This stage accepts loopback and private LAN IPv4 addresses only";
inline constexpr std::string_view kNoLanInterfaceText =
    "사용 가능한 내부망 주소를 찾지 못했습니다. Wi-Fi 또는 유선 LAN 연결을 확인해 주세요.";

struct LanInterface {
    std::string address;    // dotted IPv4 address of the interface
    std::string broadcast;  // its subnet's broadcast address (a loopback address: itself)
    bool operator==(const LanInterface&) const = default;
};

// A strict dotted IPv4 text (four decimal octets) as a host-order value.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
// Dotted text of a host-order value.
std::string format_ipv4(std::uint32_t address);

// 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_loopback_or_private_ipv4(std::uint32_t address) noexcept;

// Throws std::invalid_argument kNotNumericAddressText when the text is not a
// dotted IPv4 address, kNotPrivateAddressText when it is neither loopback nor private.
void require_private_ipv4(std::string_view address);

// One IPv4 address of one interface as the system lists it.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;          // IFF_* flags of the interface
    bool ethernet_link = false;  // link type Ethernet (wired and Wi-Fi alike)
    std::uint32_t address = 0;   // host order
    std::uint32_t netmask = 0;   // host order
};

// The IPv4 addresses of every interface, in the system's order. Throws
// std::runtime_error "Read LAN interfaces failed (errno N)".
std::vector<InterfaceAddress> read_interface_addresses();

// The interface for a configured address (may be empty) among `interfaces`:
// a configured address must be loopback or private; a loopback one is taken
// as it is. Otherwise the first address of an up and running interface (of
// Ethernet type, not loopback or point-to-point, unless an address is
// configured) that is private, equals the configured one if any and has a
// contiguous netmask of prefix length 1 to 30. Throws std::runtime_error
// kNoLanInterfaceText when none fits.
LanInterface choose_lan_interface(std::string_view configured, std::span<const InterfaceAddress> interfaces);

// The same over the system's interface list.
LanInterface choose_lan_interface(std::string_view configured);

}  // namespace remote::lan
