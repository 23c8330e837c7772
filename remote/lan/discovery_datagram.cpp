#include "remote/lan/discovery_datagram.hpp"

#include <algorithm>
#include <stdexcept>

#include "remote/identity/device_code.hpp"
#include "remote/lan/lan_interface.hpp"

namespace remote::lan {

namespace {

constexpr std::size_t kNonceOffset = 8;
constexpr std::size_t kCodeOffset = 40;
constexpr std::size_t kPortOffset = 66;

DiscoveryDatagram encode(std::string_view magic, const Bytes32& nonce, std::string_view code, std::uint16_t port) {
    DiscoveryDatagram out{};
    std::copy(magic.begin(), magic.end(), out.begin());
    std::copy(nonce.begin(), nonce.end(), out.begin() + kNonceOffset);
    std::copy(code.begin(), code.end(), out.begin() + kCodeOffset);
    out[kPortOffset] = static_cast<std::uint8_t>(port >> 8);
    out[kPortOffset + 1] = static_cast<std::uint8_t>(port & 0xFF);
    return out;
}

bool has_magic(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() == kDiscoveryDatagramSize && std::equal(magic.begin(), magic.end(), bytes.begin());
}

Bytes32 nonce_of(std::span<const std::uint8_t> bytes) {
    Bytes32 nonce{};
    std::copy_n(bytes.begin() + kNonceOffset, nonce.size(), nonce.begin());
    return nonce;
}

std::uint16_t port_of(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[kPortOffset] << 8) | bytes[kPortOffset + 1]);
}

}  // namespace

DiscoveryDatagram encode_discovery_query(const Bytes32& nonce, std::string_view code) {
    if (code.empty() || code.size() > kDiscoveryCodeSize || code.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Invalid discovery code");
    }
    return encode(kDiscoveryQueryMagic, nonce, code, 0);
}

DiscoveryDatagram encode_discovery_reply(const Bytes32& nonce, std::string_view device_code, std::uint16_t port) {
    if (device_code.size() != kDiscoveryCodeSize) throw std::invalid_argument("Invalid discovery code");
    return encode(kDiscoveryReplyMagic, nonce, device_code, port);
}

std::optional<DiscoveryQuery> decode_discovery_query(std::span<const std::uint8_t> bytes) {
    if (!has_magic(bytes, kDiscoveryQueryMagic) || port_of(bytes) != 0) return std::nullopt;
    const auto field = bytes.subspan(kCodeOffset, kDiscoveryCodeSize);
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (std::any_of(end, field.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
    return DiscoveryQuery{nonce_of(bytes), std::string(field.begin(), end)};
}

std::optional<DiscoveryReply> decode_discovery_reply(std::span<const std::uint8_t> bytes) {
    if (!has_magic(bytes, kDiscoveryReplyMagic)) return std::nullopt;
    const auto field = bytes.subspan(kCodeOffset, kDiscoveryCodeSize);
    return DiscoveryReply{nonce_of(bytes), std::string(field.begin(), field.end()), port_of(bytes)};
}

bool discovery_query_matches(const DiscoveryQuery& query, std::string_view own_device_code,
                             std::string_view own_numeric_code) {
    return query.code == own_device_code || query.code == own_numeric_code;
}

std::optional<DiscoveredHost> accept_discovery_reply(std::span<const std::uint8_t> bytes, const Bytes32& nonce,
                                                     std::string_view target, std::string_view sender_address) {
    const auto reply = decode_discovery_reply(bytes);
    if (!reply || reply->nonce != nonce) return std::nullopt;
    std::string code;
    try {
        code = identity::normalize_device_code(reply->code);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (code != target && identity::numeric_code(code) != target) return std::nullopt;
    const auto sender = parse_ipv4(sender_address);
    if (!sender || !is_loopback_or_private_ipv4(*sender)) return std::nullopt;
    if (reply->port == 0) return std::nullopt;
    return DiscoveredHost{std::string(sender_address), reply->port, code};
}

}  // namespace remote::lan
