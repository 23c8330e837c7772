#include "remote/peer/h264_rtp_depacketizer.hpp"

namespace remote::peer {
namespace {

constexpr std::uint8_t kStapA = 24;
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

void append(RtpBytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

std::optional<RtpBytes> H264RtpDepacketizer::depacketize(std::span<const SharedBytes> packets) const {
    if (packets.empty()) return std::nullopt;
    RtpBytes out;
    bool fu_open = false;
    std::uint8_t fu_header = 0;
    std::optional<std::uint32_t> timestamp;
    for (const SharedBytes& packet : packets) {
        if (!packet) return std::nullopt;
        const std::span<const std::uint8_t> bytes(*packet);
        const auto view = parse_rtp(bytes);
        if (!view) return std::nullopt;
        if (timestamp && *timestamp != view->timestamp) return std::nullopt;
        timestamp = view->timestamp;
        const auto payload = bytes.subspan(view->payload_offset, view->payload_size);
        const std::uint8_t type = payload[0] & 0x1f;
        if (type == kFuA) {
            if (payload.size() < 2) return std::nullopt;
            const std::uint8_t fu = payload[1];
            const auto header = static_cast<std::uint8_t>((payload[0] & 0xe0) | (fu & 0x1f));
            if ((fu & 0x80) != 0) {
                if (fu_open || (fu & 0x40) != 0) return std::nullopt;
                fu_open = true;
                fu_header = header;
                append(out, kStartCode);
                out.push_back(header);
            } else {
                if (!fu_open || header != fu_header) return std::nullopt;
                if ((fu & 0x40) != 0) fu_open = false;
            }
            append(out, payload.subspan(2));
            continue;
        }
        if (fu_open) return std::nullopt;
        if (type == kStapA) {
            std::size_t at = 1;
            if (at == payload.size()) return std::nullopt;  // no unit at all
            while (at < payload.size()) {
                if (payload.size() - at < 2) return std::nullopt;
                const std::size_t n = (std::size_t{payload[at]} << 8) | payload[at + 1];
                at += 2;
                if (n == 0 || payload.size() - at < n) return std::nullopt;
                append(out, kStartCode);
                append(out, payload.subspan(at, n));
                at += n;
            }
            continue;
        }
        if (type == 0 || type > 23) return std::nullopt;  // STAP-B, MTAP, FU-B and undefined types
        append(out, kStartCode);
        append(out, payload);
    }
    if (fu_open || out.empty()) return std::nullopt;
    return out;
}

}  // namespace remote::peer
