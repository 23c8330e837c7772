#include "remote/peer/h264_rtp_packetizer.hpp"

#include <algorithm>
#include <stdexcept>

namespace remote::peer {
namespace {

constexpr std::uint8_t kFuA = 28;

// Position of the next 00 00 01 at or after `from`, or size when none.
std::size_t find_three_byte_code(std::span<const std::uint8_t> s, std::size_t from) {
    for (std::size_t i = from; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
    }
    return s.size();
}

// Types a receiver would read as an aggregation or fragmentation packet (or
// that RFC 6184 leaves undefined) cannot go as a single NAL unit packet.
bool must_fragment(std::uint8_t nal_header) {
    const std::uint8_t type = nal_header & 0x1f;
    return type == 0 || type >= 24;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> annexb_nal_units(std::span<const std::uint8_t> stream) {
    std::vector<std::span<const std::uint8_t>> units;
    std::size_t code = find_three_byte_code(stream, 0);
    while (code < stream.size()) {
        const std::size_t begin = code + 3;
        const std::size_t next = find_three_byte_code(stream, begin);
        std::size_t end = next;
        if (next < stream.size() && next > begin && stream[next - 1] == 0) --end;  // four-byte form
        if (end > begin) units.push_back(stream.subspan(begin, end - begin));
        code = next;
    }
    return units;
}

H264RtpPacketizer::H264RtpPacketizer(std::uint32_t ssrc, std::uint16_t first_sequence, std::uint8_t payload_type,
                                     std::size_t max_payload)
    : ssrc_(ssrc), next_sequence_(first_sequence), payload_type_(payload_type & 0x7f), max_payload_(max_payload) {
    if (max_payload_ < 3) throw std::invalid_argument("H.264 RTP payload limit is too small");
}

RtpBytes H264RtpPacketizer::make_packet(std::uint32_t ts, std::size_t payload_size) {
    RtpBytes p;
    p.reserve(kRtpHeaderSize + payload_size);
    const std::uint16_t seq = next_sequence_++;
    p.push_back(0x80);  // version 2, no padding, no extension, no CSRC
    p.push_back(payload_type_);
    p.push_back(static_cast<std::uint8_t>(seq >> 8));
    p.push_back(static_cast<std::uint8_t>(seq));
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(ts >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(ssrc_ >> shift));
    return p;
}

std::vector<RtpBytes> H264RtpPacketizer::packetize(std::span<const std::uint8_t> access_unit,
                                                   std::uint32_t rtp_timestamp) {
    std::vector<RtpBytes> packets;
    for (const auto nal : annexb_nal_units(access_unit)) {
        if (nal.size() <= max_payload_ && !must_fragment(nal[0])) {
            RtpBytes p = make_packet(rtp_timestamp, nal.size());
            p.insert(p.end(), nal.begin(), nal.end());
            packets.push_back(std::move(p));
            continue;
        }
        const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xe0) | kFuA);
        const std::uint8_t type = nal[0] & 0x1f;
        const auto data = nal.subspan(1);
        const std::size_t chunk = max_payload_ - 2;
        std::size_t offset = 0;
        bool first = true;
        // A unit whose data fits one fragment still needs a separate end
        // fragment: a fragment may not carry both the start and end bits.
        while (first || offset < data.size()) {
            const std::size_t n = std::min(chunk, data.size() - offset);
            const bool last = !first && offset + n == data.size();
            RtpBytes p = make_packet(rtp_timestamp, 2 + n);
            p.push_back(indicator);
            p.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
            p.insert(p.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                     data.begin() + static_cast<std::ptrdiff_t>(offset + n));
            packets.push_back(std::move(p));
            offset += n;
            if (first && offset == data.size()) {
                RtpBytes end = make_packet(rtp_timestamp, 2);
                end.push_back(indicator);
                end.push_back(static_cast<std::uint8_t>(0x40 | type));
                packets.push_back(std::move(end));
                break;
            }
            first = false;
        }
    }
    if (!packets.empty()) packets.back()[1] |= 0x80;
    return packets;
}

}  // namespace remote::peer
