#pragma once
// LAN discovery datagrams, query and reply alike exactly 68 bytes:
//   0  8  magic "RCFIND05" (query) or "RCHERE05" (reply)
//   8  32 nonce: random per discovery; the reply echoes the query's
//   40 26 code: query: the device code or 9-digit numeric code looked for,
//             zero-padded; reply: the host's full 26-character device code
//   66 2  port: query 0; reply: the host's session signaling port, big-endian
// Datagrams of any other length or magic are ignored by both sides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote/common/text.hpp"

namespace remote::lan {

inline constexpr std::size_t kDiscoveryDatagramSize = 68;
inline constexpr std::size_t kDiscoveryCodeSize = 26;
inline constexpr std::string_view kDiscoveryQueryMagic = "RCFIND05";
inline constexpr std::string_view kDiscoveryReplyMagic = "RCHERE05";

using DiscoveryDatagram = std::array<std::uint8_t, kDiscoveryDatagramSize>;

// The result of a discovery.
struct DiscoveredHost {
    std::string address;      // dotted IPv4 address the reply came from
    std::uint16_t port = 0;   // session signaling port from the reply
    std::string device_code;  // the host's normalised 26-character device code
    bool operator==(const DiscoveredHost&) const = default;
};

struct DiscoveryQuery {
    Bytes32 nonce{};
    std::string code;  // the code field up to its first zero byte
};

struct DiscoveryReply {
    Bytes32 nonce{};
    std::string code;  // all 26 bytes of the code field, unchecked
    std::uint16_t port = 0;
};

// Throws std::invalid_argument when the code is empty, longer than 26 bytes
// or holds a zero byte.
DiscoveryDatagram encode_discovery_query(const Bytes32& nonce, std::string_view code);
// Throws std::invalid_argument unless the code is exactly 26 bytes.
DiscoveryDatagram encode_discovery_reply(const Bytes32& nonce, std::string_view device_code, std::uint16_t port);

// A query: 68 bytes, magic "RCFIND05", zero port field, and nothing but zero
// bytes after the code's first zero byte. Anything else gives nullopt.
std::optional<DiscoveryQuery> decode_discovery_query(std::span<const std::uint8_t> bytes);
// A reply: 68 bytes with magic "RCHERE05"; anything else gives nullopt.
std::optional<DiscoveryReply> decode_discovery_reply(std::span<const std::uint8_t> bytes);

// Whether a query asks for this host: its code equals the own normalised
// device code or the own numeric code.
bool discovery_query_matches(const DiscoveryQuery& query, std::string_view own_device_code,
                             std::string_view own_numeric_code);

// The viewer's checks of one received datagram against its query's nonce and
// its normalised target (device code or numeric code): a reply with the
// nonce, a code field that normalises as a device code and names the target,
// a loopback or private sender and a non-zero port. nullopt when ignored.
std::optional<DiscoveredHost> accept_discovery_reply(std::span<const std::uint8_t> bytes, const Bytes32& nonce,
                                                     std::string_view target, std::string_view sender_address);

}  // namespace remote::lan
