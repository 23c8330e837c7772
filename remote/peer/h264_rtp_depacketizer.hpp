#pragma once
// H.264 RTP depacketizer (RFC 6184, packetization mode 1): the packets of one
// frame, in sequence order, become one Annex B access unit in which every NAL
// unit is preceded by the four-byte start code 00 00 00 01.
//
// Payloads understood: single NAL unit packets (types 1 to 23), STAP-A (24)
// and FU-A (28). Every length is checked before it is read; any other type,
// a malformed aggregation or fragmentation packet, a fragmented unit left
// open, or packets of different timestamps make the whole frame unusable.

#include <cstdint>
#include <optional>
#include <span>

#include "remote/peer/rtp_packet.hpp"

namespace remote::peer {

class H264RtpDepacketizer {
public:
    // Packets of one RTP timestamp in sequence order (null entries are
    // refused). Gives the access unit, or nothing when the packets do not
    // form a well-formed frame or hold no NAL unit.
    std::optional<RtpBytes> depacketize(std::span<const SharedBytes> packets) const;
};

}  // namespace remote::peer
