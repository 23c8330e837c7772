#include "remote/peer/rtp_packet.hpp"

#include <utility>

namespace remote::peer {

MediaMessage MediaMessage::rtp(RtpBytes packet) {
    MediaMessage message;
    message.kind = MessageKind::rtp;
    message.bytes = std::make_shared<const RtpBytes>(std::move(packet));
    return message;
}

MediaMessage MediaMessage::rtcp(RtpBytes packet) {
    MediaMessage message;
    message.kind = MessageKind::rtcp;
    message.bytes = std::make_shared<const RtpBytes>(std::move(packet));
    return message;
}

std::optional<std::size_t> rtp_payload_offset(std::span<const std::uint8_t> packet) noexcept {
    if (packet.size() < kRtpHeaderSize) return std::nullopt;
    std::size_t header = kRtpHeaderSize + 4 * std::size_t{static_cast<std::uint8_t>(packet[0] & 0x0f)};
    if (packet.size() < header) return std::nullopt;
    if ((packet[0] & 0x10) != 0) {
        if (packet.size() - header < 4) return std::nullopt;
        const std::size_t words = (std::size_t{packet[header + 2]} << 8) | packet[header + 3];
        header += 4;
        if (packet.size() - header < 4 * words) return std::nullopt;
        header += 4 * words;
    }
    if (header >= packet.size()) return std::nullopt;
    return header;
}

std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet) noexcept {
    const auto offset = rtp_payload_offset(packet);
    if (!offset) return std::nullopt;
    std::size_t payload = packet.size() - *offset;
    if ((packet[0] & 0x20) != 0) {
        const std::size_t padding = packet.back();
        if (padding < 1 || padding >= payload) return std::nullopt;
        payload -= padding;
    }
    RtpView view;
    view.marker = rtp_marker(packet);
    view.payload_type = rtp_payload_type(packet);
    view.sequence = rtp_sequence(packet);
    view.timestamp = rtp_timestamp(packet);
    view.ssrc = (std::uint32_t{packet[8]} << 24) | (std::uint32_t{packet[9]} << 16) |
                (std::uint32_t{packet[10]} << 8) | packet[11];
    view.payload_offset = *offset;
    view.payload_size = payload;
    return view;
}

}  // namespace remote::peer
