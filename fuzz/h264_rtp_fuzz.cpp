// fuzz-links: lib_remote_peer
// fuzz-runs: 100000
// RTP packets from the peer: random packet lists (well-formed and not) go
// through the frame budget and the complete-frame assembler with a moving
// clock. Nothing may read outside a packet, pending state must stay bounded,
// frames must leave in timestamp order, and an access unit that is
// packetized and fed back in order must come out with the same NAL units.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/peer/frame_assembler.hpp"
#include "remote/peer/frame_budget.hpp"
#include "remote/peer/h264_rtp_depacketizer.hpp"
#include "remote/peer/h264_rtp_packetizer.hpp"

namespace {

using namespace remote::peer;

constexpr std::size_t kMaxPacket = 70000;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

RtpBytes structured_packet(FuzzedDataProvider& in, std::uint16_t seq_base, std::uint32_t ts_base) {
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    const auto seq = static_cast<std::uint16_t>(seq_base + in.ConsumeIntegralInRange<int>(-8, 24));
    const std::uint32_t ts = ts_base + 3000u * in.ConsumeIntegralInRange<std::uint32_t>(0, 5);
    RtpBytes p(kRtpHeaderSize);
    p[0] = static_cast<std::uint8_t>(0x80 | (flags & 0x30) | ((flags & 0x40) ? 1 : 0));  // padding, extension, CSRC
    p[1] = static_cast<std::uint8_t>(((flags & 0x80) ? 0x80 : 0) | kH264PayloadType);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    static const std::uint8_t kHeads[][2] = {{0x41, 0x00}, {0x7c, 0x85}, {0x7c, 0x05}, {0x7c, 0x45},
                                             {0x7c, 0xc5}, {0x78, 0x00}, {0x65, 0x00}, {0x7c, 0x41}};
    const auto& head = kHeads[flags & 0x07];
    if (flags & 0x40) {  // the contributing source announced above
        for (int i = 0; i < 4; ++i) p.push_back(0);
    }
    if (flags & 0x10) {  // extension header with a fuzzed length
        const std::uint8_t words = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);
        p.insert(p.end(), {0xbe, 0xde, 0x00, words});
        p.insert(p.end(), 4u * words, 0);
    }
    p.push_back(head[0]);
    if (head[0] != 0x41 && head[0] != 0x65) p.push_back(head[1]);
    const auto tail = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 40));
    p.insert(p.end(), tail.begin(), tail.end());
    if (flags & 0x20) p.push_back(in.ConsumeIntegralInRange<std::uint8_t>(0, 4));  // padding count
    return p;
}

void run_packet_lists(FuzzedDataProvider& in) {
    auto now = CompleteH264::TimePoint(std::chrono::seconds(1));
    CompleteH264 assembler(20, [&now] { return now; });
    bool accepted = true;
    int budget_errors = 0;
    FrameBudget budget([&accepted] { return accepted; }, [&budget_errors](const std::string&) { ++budget_errors; });
    std::optional<std::uint32_t> last_frame;
    const auto seq_base = in.ConsumeIntegral<std::uint16_t>();
    const auto ts_base = in.ConsumeIntegral<std::uint32_t>();
    std::uint16_t seq = seq_base;
    std::uint32_t ts = ts_base;

    while (in.remaining_bytes() > 0) {
        MessageList list;
        const int op = in.ConsumeIntegralInRange<int>(0, 7);
        switch (op) {
        case 0: now += std::chrono::microseconds(in.ConsumeIntegralInRange<std::uint32_t>(0, 30000)); break;
        case 1:
            list.push_back(
                MediaMessage::rtp(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 64))));
            break;
        case 2:
        case 3: {
            const int n = in.ConsumeIntegralInRange<int>(1, 6);
            for (int i = 0; i < n; ++i) list.push_back(MediaMessage::rtp(structured_packet(in, seq, ts)));
            if (in.ConsumeBool()) list.push_back(MediaMessage::rtcp({0x80, 0xc8, 0, 0}));
            break;
        }
        case 4:
            seq = static_cast<std::uint16_t>(seq + in.ConsumeIntegralInRange<int>(1, 40));
            ts += 3000u * in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
            break;
        case 5: {  // large packets push the byte limits
            RtpBytes p(in.ConsumeIntegralInRange<std::size_t>(kRtpHeaderSize + 1, kMaxPacket), 0x41);
            p[0] = 0x80;
            p[1] = kH264PayloadType;
            p[2] = static_cast<std::uint8_t>(seq >> 8);
            p[3] = static_cast<std::uint8_t>(seq);
            seq = static_cast<std::uint16_t>(seq + 1);
            for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
            list.push_back(MediaMessage::rtp(std::move(p)));
            break;
        }
        case 6: accepted = in.ConsumeBool(); break;
        case 7: (void)assembler.deadline_passed(); break;
        }
        budget.incoming(list);
        assembler.incoming(list);
        for (const MediaMessage& m : list) {
            if (m.kind == MessageKind::rtcp) continue;
            check(m.kind == MessageKind::frame && m.bytes != nullptr);
            check(m.size() == 0 || (m.size() >= 5 && (*m.bytes)[0] == 0 && (*m.bytes)[1] == 0 && (*m.bytes)[2] == 0 &&
                                    (*m.bytes)[3] == 1));
            check(!last_frame || timestamp_after(m.rtp_timestamp, *last_frame));
            last_frame = m.rtp_timestamp;
        }
        check(assembler.pending_frames() <= CompleteH264::kMaxPendingFrames + 2);
        check(assembler.pending_bytes() <= CompleteH264::kMaxPendingBytes + 4 * kMaxPacket);
        check(assembler.deadline() == 0 || assembler.pending_frames() > 0);
    }
}

void run_round_trip(FuzzedDataProvider& in) {
    const auto seq = in.ConsumeIntegral<std::uint16_t>();
    const auto max_payload = in.ConsumeIntegralInRange<std::size_t>(3, 1400);
    const auto au = in.ConsumeRemainingBytes<std::uint8_t>();
    H264RtpPacketizer packetizer(0x01020304, seq, kH264PayloadType, max_payload);
    const auto packets = packetizer.packetize(au, 90000);
    const auto units = annexb_nal_units(au);
    check(packets.empty() == units.empty());
    if (packets.empty()) return;

    auto now = CompleteH264::TimePoint(std::chrono::seconds(1));
    CompleteH264 assembler(20, [&now] { return now; });
    MessageList list;
    for (const auto& p : packets) {
        check(p.size() <= kRtpHeaderSize + max_payload);
        list.push_back(MediaMessage::rtp(p));
    }
    assembler.incoming(list);
    check(list.size() == 1 && list[0].size() > 0 && list[0].rtp_timestamp == 90000);
    const auto back = annexb_nal_units(*list[0].bytes);
    check(back.size() == units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        check(back[i].size() == units[i].size());
        for (std::size_t k = 0; k < units[i].size(); ++k) check(back[i][k] == units[i][k]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        run_round_trip(in);
    } else {
        run_packet_lists(in);
    }
    return 0;
}
