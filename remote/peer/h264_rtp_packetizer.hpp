#pragma once
// H.264 RTP packetizer (RFC 6184, packetization mode 1): one access unit in
// Annex B form becomes the RTP packets of one frame.
//
// Every NAL unit that fits into the largest payload travels as a single NAL
// unit packet; a larger one is split into FU-A fragments whose payload
// (indicator, header and data) never exceeds that size. All packets of the
// access unit carry the given RTP timestamp; the last one carries the
// marker bit. Sequence numbers continue from packet to packet and from frame
// to frame, wrapping after 65535.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "remote/peer/rtp_packet.hpp"

namespace remote::peer {

// The NAL units of an Annex B byte stream, without their start codes. A start
// code is 00 00 01 or 00 00 00 01; a zero right before 00 00 01 belongs to
// the four-byte form. Bytes before the first start code and empty units are
// skipped.
std::vector<std::span<const std::uint8_t>> annexb_nal_units(std::span<const std::uint8_t> stream);

class H264RtpPacketizer {
public:
    static constexpr std::size_t kDefaultMaxPayload = 1220;

    // Throws invalid_argument when max_payload is below 3 (an FU-A fragment
    // needs two header bytes and room for data).
    H264RtpPacketizer(std::uint32_t ssrc, std::uint16_t first_sequence,
                      std::uint8_t payload_type = kH264PayloadType,
                      std::size_t max_payload = kDefaultMaxPayload);

    // The RTP packets of one access unit. An input without any NAL unit gives
    // no packets and uses no sequence numbers.
    std::vector<RtpBytes> packetize(std::span<const std::uint8_t> access_unit, std::uint32_t rtp_timestamp);

    std::uint16_t next_sequence() const noexcept { return next_sequence_; }
    std::uint32_t ssrc() const noexcept { return ssrc_; }

private:
    RtpBytes make_packet(std::uint32_t rtp_timestamp, std::size_t payload_size);

    std::uint32_t ssrc_;
    std::uint16_t next_sequence_;
    std::uint8_t payload_type_;
    std::size_t max_payload_;
};

}  // namespace remote::peer
