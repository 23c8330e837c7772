#include "remote/lan/discovery_datagram.hpp"

#include <algorithm>
#include <stdexcept>

#include "remote/common/bytes.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/lan/lan_interface.hpp"

namespace remote::lan {

namespace {

// Layout: magic (8 bytes), nonce (32), code (26, zero-padded), port u16
// big-endian (0 in a query).
DiscoveryDatagram encode(std::string_view magic, const Bytes32& nonce, std::string_view code, std::uint16_t port) {
    DiscoveryDatagram out{};
    ByteWriter writer{std::span<std::uint8_t>(out)};
    writer.text(magic);
    writer.bytes(nonce);
    writer.text(code);
    writer.zeros(kDiscoveryCodeSize - code.size());
    writer.u16_be(port);
    return out;
}

struct Fields {
    Bytes32 nonce{};
    std::span<const std::uint8_t> code;
    std::uint16_t port = 0;
};

// The fields of a datagram of the right size that carries `magic`.
std::optional<Fields> read_fields(std::span<const std::uint8_t> bytes, std::string_view magic) {
    if (bytes.size() != kDiscoveryDatagramSize) return std::nullopt;
    ByteReader reader(bytes, "Truncated discovery datagram");
    if (!reader.match(magic)) return std::nullopt;
    Fields fields;
    reader.copy_to(fields.nonce);
    fields.code = reader.bytes(kDiscoveryCodeSize);
    fields.port = reader.u16_be();
    return fields;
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
    const auto fields = read_fields(bytes, kDiscoveryQueryMagic);
    if (!fields || fields->port != 0) return std::nullopt;
    const auto field = fields->code;
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    if (std::any_of(end, field.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
    return DiscoveryQuery{fields->nonce, std::string(field.begin(), end)};
}

std::optional<DiscoveryReply> decode_discovery_reply(std::span<const std::uint8_t> bytes) {
    const auto fields = read_fields(bytes, kDiscoveryReplyMagic);
    if (!fields) return std::nullopt;
    return DiscoveryReply{fields->nonce, std::string(fields->code.begin(), fields->code.end()), fields->port};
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
