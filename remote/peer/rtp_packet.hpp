#pragma once
// RTP packets as they travel between the video track and our H.264 handlers.
//
// An RTP packet is a plain byte vector: the 12-byte fixed header, optional
// contributing sources and header extension, the payload and optional
// padding. The transport pushes the packets the packetizer makes as they are
// and hands every received packet to the viewer's handler chain as a
// `MediaMessage`. Packets are kept as shared references so that waiting
// frames never copy their bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace remote::peer {

inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::uint8_t kH264PayloadType = 96;
inline constexpr std::uint32_t kH264ClockRate = 90000;
// Largest H.264 access unit the video track carries in either direction.
inline constexpr std::uint64_t kMaxVideoFrameBytes = 8388608;

using RtpBytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const RtpBytes>;

enum class MessageKind : std::uint8_t {
    rtp,   // one RTP packet
    rtcp,  // one RTCP (control) packet; handlers pass it on unchanged
    frame  // one assembled frame: an Annex B access unit, or empty for a gap
};

struct MediaMessage {
    MessageKind kind = MessageKind::rtp;
    SharedBytes bytes;                // null counts as no bytes
    std::uint32_t rtp_timestamp = 0;  // frame only
    std::uint8_t payload_type = 0;    // frame only

    static MediaMessage rtp(RtpBytes packet);
    static MediaMessage rtcp(RtpBytes packet);
    std::size_t size() const noexcept { return bytes ? bytes->size() : 0; }
    std::span<const std::uint8_t> view() const noexcept {
        return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
    }
};

using MessageList = std::vector<MediaMessage>;

// One link of the viewer's receive chain. `incoming` replaces the list by
// what passes on to the next link.
class MediaHandler {
public:
    virtual ~MediaHandler() = default;
    virtual void incoming(MessageList& messages) = 0;
};

// The fields of a packet whose header, extension and padding all fit.
struct RtpView {
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::size_t payload_offset = 0;  // after header, contributing sources and extension
    std::size_t payload_size = 0;    // without padding; at least 1
};

// The header fits: at least 12 bytes plus 4 per contributing source; with
// the extension bit, the 4-byte extension header and its words; and at least
// one byte after all of it. Gives the payload offset.
std::optional<std::size_t> rtp_payload_offset(std::span<const std::uint8_t> packet) noexcept;

// As rtp_payload_offset, and with the padding bit set the last byte (the
// padding count) must be at least 1 and smaller than the bytes after the
// header and extension.
std::optional<RtpView> parse_rtp(std::span<const std::uint8_t> packet) noexcept;

// Fixed-header fields; the packet must hold at least 12 bytes.
inline bool rtp_marker(std::span<const std::uint8_t> p) noexcept { return (p[1] & 0x80) != 0; }
inline std::uint8_t rtp_payload_type(std::span<const std::uint8_t> p) noexcept { return p[1] & 0x7f; }
inline std::uint16_t rtp_sequence(std::span<const std::uint8_t> p) noexcept {
    return static_cast<std::uint16_t>((p[2] << 8) | p[3]);
}
inline std::uint32_t rtp_timestamp(std::span<const std::uint8_t> p) noexcept {
    return (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7];
}

// Wrap-aware order: a before b when a - b is negative as a signed number.
inline bool sequence_before(std::uint16_t a, std::uint16_t b) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) < 0;
}
inline bool timestamp_before(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b) < 0;
}
// a after b when a - b is positive as a signed number; a timestamp half a
// cycle (2^31 ticks) ahead is therefore not after, but before.
inline bool timestamp_after(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b) > 0;
}

}  // namespace remote::peer
