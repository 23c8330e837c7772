#include "remote/peer/frame_assembler.hpp"

#include <utility>
#include <vector>

namespace remote::peer {
namespace {

constexpr std::uint8_t kFuA = 28;

std::uint16_t place(std::uint16_t anchor, std::uint16_t sequence) {
    return static_cast<std::uint16_t>(sequence - anchor + 0x8000);
}

std::int64_t nanoseconds(CompleteH264::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

CompleteH264::CompleteH264(std::uint64_t window_ms, Clock clock) : window_ms_(window_ms), clock_(std::move(clock)) {}

bool CompleteH264::forcing() const noexcept {
    return pending_.size() > kMaxPendingFrames || pending_bytes_ > kMaxPendingBytes;
}

void CompleteH264::incoming(MessageList& messages) {
    const TimePoint now = clock_();
    MessageList out;
    for (MediaMessage& message : messages) {
        if (message.kind == MessageKind::rtcp) {
            out.push_back(std::move(message));
            continue;
        }
        if (message.kind != MessageKind::rtp) continue;
        const auto bytes = message.view();
        if (bytes.size() < kRtpHeaderSize || !rtp_payload_offset(bytes)) continue;
        const std::uint32_t t = rtp_timestamp(bytes);
        if (last_emitted_ && !timestamp_after(t, *last_emitted_)) continue;  // late: not after the last frame

        std::size_t index = 0;
        while (index < pending_.size() && timestamp_before(pending_[index].timestamp, t)) ++index;
        if (index == pending_.size() || pending_[index].timestamp != t) {
            PendingFrame frame;
            frame.timestamp = t;
            pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(index), std::move(frame));
        }

        const bool marker = rtp_marker(bytes);
        for (PendingFrame& frame : pending_) {
            if (timestamp_after(frame.timestamp, t)) break;
            if (!frame.ended_at && (frame.timestamp != t || marker)) frame.ended_at = now;
        }

        PendingFrame& frame = pending_[index];
        const std::uint16_t sequence = rtp_sequence(bytes);
        if (frame.packets.empty()) frame.anchor = sequence;
        const auto [it, added] = frame.packets.try_emplace(place(frame.anchor, sequence), message.bytes);
        (void)it;
        if (added) {
            frame.bytes += bytes.size();
            pending_bytes_ += bytes.size();
        }

        const bool force = forcing() || frame.packets.size() > kMaxFramePackets;
        deliver(now, force, out);
    }
    deliver(now, false, out);

    std::int64_t deadline = 0;
    if (!pending_.empty() && pending_.front().ended_at) {
        deadline = nanoseconds(*pending_.front().ended_at + std::chrono::milliseconds(window_ms_));
    }
    deadline_.exchange(deadline, std::memory_order_acq_rel);
    messages = std::move(out);
}

void CompleteH264::deliver(TimePoint now, bool force, MessageList& out) {
    const auto window = std::chrono::milliseconds(window_ms_);
    while (!pending_.empty()) {
        PendingFrame& front = pending_.front();
        // A frame half a timestamp cycle from the last one delivered was both
        // before and after it when it came in; like any late frame it is dropped.
        if (last_emitted_ && !timestamp_after(front.timestamp, *last_emitted_)) {
            pending_bytes_ -= front.bytes;
            pending_.pop_front();
            continue;
        }
        const bool expired = front.ended_at && now >= *front.ended_at + window;
        auto frame = assemble(front, force || expired);
        if (!frame) return;
        out.push_back(std::move(*frame));
        last_emitted_ = front.timestamp;
        pending_bytes_ -= front.bytes;
        pending_.pop_front();
        force = forcing();
    }
}

MediaMessage CompleteH264::empty_frame(std::span<const std::uint8_t> first) {
    MediaMessage message;
    message.kind = MessageKind::frame;
    message.bytes = std::make_shared<const RtpBytes>();
    message.rtp_timestamp = rtp_timestamp(first);
    message.payload_type = rtp_payload_type(first);
    return message;
}

std::optional<MediaMessage> CompleteH264::assemble(const PendingFrame& frame, bool force) {
    if (frame.packets.empty()) return std::nullopt;
    const std::span<const std::uint8_t> first(*frame.packets.begin()->second);
    const std::span<const std::uint8_t> last(*frame.packets.rbegin()->second);
    const std::uint16_t first_seq = rtp_sequence(first);
    const std::uint16_t last_seq = rtp_sequence(last);

    if (!force) {
        const std::size_t span_count = std::size_t{static_cast<std::uint16_t>(last_seq - first_seq)} + 1;
        if (!rtp_marker(last) || frame.packets.size() != span_count) return std::nullopt;
        if (next_sequence_ && first_seq != *next_sequence_) return std::nullopt;
    }
    // Everything in this frame lies before what was already delivered.
    if (next_sequence_ && sequence_before(last_seq, *next_sequence_)) return empty_frame(first);

    bool valid = !next_sequence_ || first_seq == *next_sequence_;
    bool fu_open = false;
    std::uint8_t fu_header = 0;
    std::uint16_t expected = first_seq;
    for (const auto& [key, packet] : frame.packets) {
        if (!valid) break;
        const std::span<const std::uint8_t> bytes(*packet);
        if (rtp_sequence(bytes) != expected) {
            valid = false;
            break;
        }
        expected = static_cast<std::uint16_t>(expected + 1);
        const auto view = parse_rtp(bytes);
        if (!view) {
            valid = false;
            break;
        }
        const auto payload = bytes.subspan(view->payload_offset, view->payload_size);
        if ((payload[0] & 0x1f) == kFuA) {
            if (payload.size() < 2) {
                valid = false;
                break;
            }
            const std::uint8_t fu = payload[1];
            const auto header = static_cast<std::uint8_t>((payload[0] & 0xe0) | (fu & 0x1f));
            if ((fu & 0x80) != 0) {
                if (fu_open || (fu & 0x40) != 0) {
                    valid = false;
                    break;
                }
                fu_open = true;
                fu_header = header;
            } else {
                if (!fu_open || header != fu_header) {
                    valid = false;
                    break;
                }
                if ((fu & 0x40) != 0) fu_open = false;
            }
        } else if (fu_open) {
            valid = false;
            break;
        }
    }
    const bool complete = valid && !fu_open && rtp_marker(last);
    if (!complete && !force) return std::nullopt;
    next_sequence_ = static_cast<std::uint16_t>(last_seq + 1);
    if (!complete) return empty_frame(first);

    // Our depacketizer takes the packets in the order given, so a frame that
    // wraps past sequence 65535 needs no renumbered copies.
    std::vector<SharedBytes> ordered;
    ordered.reserve(frame.packets.size());
    for (const auto& [key, packet] : frame.packets) ordered.push_back(packet);
    auto access_unit = h264_.depacketize(ordered);
    if (!access_unit) return std::nullopt;
    MediaMessage message;
    message.kind = MessageKind::frame;
    message.bytes = std::make_shared<const RtpBytes>(std::move(*access_unit));
    message.rtp_timestamp = rtp_timestamp(first);
    message.payload_type = rtp_payload_type(first);
    return message;
}

bool CompleteH264::deadline_passed() const {
    const std::int64_t deadline = deadline_.load(std::memory_order_acquire);
    if (deadline == 0) return false;
    return nanoseconds(clock_()) >= deadline;
}

}  // namespace remote::peer
