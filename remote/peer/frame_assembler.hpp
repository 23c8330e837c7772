#pragma once
// Complete-frame assembly at the head of the viewer's video chain.
//
// `CompleteH264` turns the RTP packets of the H.264 stream into whole access
// units. A frame is delivered only when all of its packets are present, in
// sequence, well formed and ended by the marker bit. Late or reordered
// packets are awaited for a completion window after the frame's end became
// evident (its marker arrived, or a packet of a later timestamp); a frame that
// cannot be completed in time, or that must leave because a limit was hit, is
// delivered as an empty frame so the receiver sees the gap and can ask for a
// key frame. The oldest frame's window end is published as an atomic deadline
// for the session thread's stall check.
//
// `incoming` runs on one thread at a time; `deadline_passed` may run on any.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "remote/peer/h264_rtp_depacketizer.hpp"
#include "remote/peer/rtp_packet.hpp"

namespace remote::peer {

class CompleteH264 final : public MediaHandler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::size_t kMaxPendingFrames = 3;
    static constexpr std::uint64_t kMaxPendingBytes = 8388608;
    static constexpr std::size_t kMaxFramePackets = 8192;
    static constexpr std::uint64_t kDefaultWindowMs = 20;

    // Packet a before packet b: the 16-bit difference a - b is negative.
    struct SequenceLess {
        bool operator()(std::uint16_t a, std::uint16_t b) const noexcept { return sequence_before(a, b); }
    };

    explicit CompleteH264(std::uint64_t window_ms = kDefaultWindowMs,
                          Clock clock = [] { return std::chrono::steady_clock::now(); });

    // RTCP messages pass unchanged; RTP packets are taken in; the list is
    // replaced by the RTCP messages and the frames delivered by this call, in
    // the order they were produced. Frame messages carry the access unit (or
    // no bytes), the RTP timestamp and the payload type.
    void incoming(MessageList& messages) override;

    // True when a deadline is set and the clock's present time is not before it.
    bool deadline_passed() const;

    // Deadline in steady-clock nanoseconds; 0 when none.
    std::int64_t deadline() const noexcept { return deadline_.load(std::memory_order_acquire); }

    // State, read on the thread that calls `incoming`.
    std::size_t pending_frames() const noexcept { return pending_.size(); }
    std::uint64_t pending_bytes() const noexcept { return pending_bytes_; }
    std::optional<std::uint16_t> next_sequence() const noexcept { return next_sequence_; }
    std::optional<std::uint32_t> last_emitted() const noexcept { return last_emitted_; }

private:
    struct PendingFrame {
        std::uint32_t timestamp = 0;
        std::optional<TimePoint> ended_at;
        // Keyed by the packet's place in sequence order. Places are measured
        // from half a sequence cycle before the frame's first packet, so the
        // map's order is the wrap-aware order of SequenceLess for every set of
        // packets a sender can produce, and stays a strict order for any
        // packets a hostile peer sends.
        std::uint16_t anchor = 0;
        std::map<std::uint16_t, SharedBytes> packets;
        std::uint64_t bytes = 0;
    };

    bool forcing() const noexcept;
    void deliver(TimePoint now, bool force, MessageList& out);
    std::optional<MediaMessage> assemble(const PendingFrame& frame, bool force);
    static MediaMessage empty_frame(std::span<const std::uint8_t> first);

    std::deque<PendingFrame> pending_;
    std::uint64_t pending_bytes_ = 0;
    std::optional<std::uint32_t> last_emitted_;
    std::uint64_t window_ms_;
    Clock clock_;
    std::atomic<std::int64_t> deadline_{0};
    H264RtpDepacketizer h264_;
    std::optional<std::uint16_t> next_sequence_;
};

}  // namespace remote::peer
