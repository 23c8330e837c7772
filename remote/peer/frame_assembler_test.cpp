// test-labels: unit
#include "remote/peer/frame_assembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "remote/peer/h264_rtp_packetizer.hpp"

namespace {

using namespace remote::peer;
using std::chrono::microseconds;
using TimePoint = CompleteH264::TimePoint;

const TimePoint kStart = TimePoint(std::chrono::seconds(1));

enum class Nal { single, fu_start, fu_mid, fu_end, fu_start_end, bad_stap };

RtpBytes rtp(std::uint16_t seq, std::uint32_t ts, bool marker, std::vector<std::uint8_t> payload) {
    RtpBytes p(kRtpHeaderSize + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | kH264PayloadType);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    p[8] = 0x0a;
    p[9] = 0x0b;
    p[10] = 0x0c;
    p[11] = 0x0d;
    std::copy(payload.begin(), payload.end(), p.begin() + kRtpHeaderSize);
    return p;
}

std::vector<std::uint8_t> payload_of(Nal nal, std::uint16_t seq) {
    const auto tag = static_cast<std::uint8_t>(seq);
    switch (nal) {
        case Nal::single: return {0x41, tag};
        case Nal::fu_start: return {0x7c, 0x85, tag};
        case Nal::fu_mid: return {0x7c, 0x05, tag};
        case Nal::fu_end: return {0x7c, 0x45, tag};
        case Nal::fu_start_end: return {0x7c, 0xc5, tag};
        case Nal::bad_stap: return {0x78, 0x00, 0x09, 0x41};  // announces 9 bytes, holds 1
    }
    return {};
}

// One input of an edge case: a packet (p), a burst of packets without marker
// each in its own call (b), or the clock moving forward and an empty call (w).
struct In {
    char op = 'p';
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    bool marker = false;
    Nal nal = Nal::single;
    std::int64_t us = 0;
    int count = 1;
};
In pkt(std::uint16_t seq, std::uint32_t ts, bool marker = false, Nal nal = Nal::single) {
    return In{'p', seq, ts, marker, nal, 0, 1};
}
In marked(std::uint16_t seq, std::uint32_t ts, Nal nal = Nal::single) { return pkt(seq, ts, true, nal); }
In burst(std::uint16_t seq, std::uint32_t ts, int count) { return In{'b', seq, ts, false, Nal::single, 0, count}; }
In wait_us(std::int64_t us) { return In{'w', 0, 0, false, Nal::single, us, 0}; }

constexpr std::int64_t kAny = -1;

struct Step {
    In in;
    std::string out;              // frames delivered: "3000" complete, "3000e" empty, space separated
    std::int64_t deadline = kAny;  // 0, or microseconds after the start when the window ends
    std::int64_t bytes = kAny;     // pending bytes afterwards
};

struct Edge {
    std::string name;
    std::vector<Step> steps;
    std::optional<std::uint16_t> next_sequence;
};

class Harness {
public:
    TimePoint now = kStart;
    CompleteH264 assembler{20, [this] { return now; }};

    MessageList call(MessageList in) {
        assembler.incoming(in);
        return in;
    }

    static std::string describe(const MessageList& out) {
        std::ostringstream s;
        for (const auto& m : out) {
            if (!s.str().empty()) s << ' ';
            if (m.kind != MessageKind::frame) {
                s << "rtcp";
                continue;
            }
            s << m.rtp_timestamp << (m.size() == 0 ? "e" : "");
        }
        return s.str();
    }
};

const std::uint32_t kHalf = 0x80000000u;

const std::vector<Edge>& edges() {
    static const std::vector<Edge> table = {
        {"reordered first frame waits for its middle packet",
         {{marked(102, 3000, Nal::fu_end), ""},
          {pkt(100, 3000, false, Nal::fu_start), ""},
          {pkt(101, 3000, false, Nal::fu_mid), "3000"}},
         103},
        {"first frame of a stream: a lone whole packet with the marker is a frame",
         {{marked(102, 3000), "3000"}, {pkt(100, 3000), ""}, {pkt(101, 3000), ""}},
         103},
        {"duplicate is dropped and not counted",
         {{pkt(100, 3000), "", kAny, 14},
          {pkt(101, 3000), "", kAny, 28},
          {pkt(101, 3000), "", kAny, 28},
          {marked(102, 3000), "3000", kAny, 0}},
         103},
        {"frame wrapping past 65535 is complete",
         {{pkt(65534, 3000), ""}, {pkt(0, 3000), ""}, {pkt(65535, 3000), ""}, {marked(1, 3000), "3000"}},
         2},
        {"frame half a cycle after a pending one is dropped as late when that one is delivered",
         {{pkt(100, 1000), ""}, {marked(102, 1000 + kHalf), ""}, {marked(101, 1000), "1000", kAny, 0}},
         102},
        {"gap is given up 20 ms after the marker arrived",
         {{pkt(100, 3000), "", 0},
          {wait_us(5000), "", 0},
          {marked(102, 3000), "", 25000},
          {wait_us(19999), "", 25000},
          {wait_us(1), "3000e", 0},
          {marked(103, 6000), "6000", 0}},
         104},
        {"a later timestamp marks the end of the frame before it",
         {{pkt(100, 3000), "", 0}, {wait_us(1000), ""}, {pkt(102, 6000), "", 21000}, {wait_us(20000), "3000e"}},
         101},
        {"four pending timestamps force the oldest out",
         {{pkt(100, 3000), ""}, {pkt(110, 6000), ""}, {pkt(120, 9000), ""}, {pkt(130, 12000), "3000e"}},
         101},
        {"timestamps at or before the last frame are late",
         {{marked(100, 3000), "3000"},
          {marked(101, 3000), "", kAny, 0},
          {marked(101, 2999), "", kAny, 0},
          {marked(101, 3000 + kHalf), "", kAny, 0},
          {marked(101, 3000 + kHalf - 1), std::to_string(3000 + kHalf - 1)}},
         102},
        {"the 8193rd packet forces a single pending frame out",
         {{burst(100, 3000, 8192), ""}, {pkt(100 + 8192, 3000), "3000e"}},
         100 + 8193},
        {"8193 whole packets ending in the marker are one frame",
         {{burst(100, 3000, 8192), ""}, {marked(100 + 8192, 3000), "3000"}},
         100 + 8193},
        {"FU-A start fragment with the end bit is invalid",
         {{marked(100, 3000, Nal::fu_start_end), ""}, {wait_us(20000), "3000e"}},
         101},
        {"single NAL unit inside an open FU-A is invalid",
         {{pkt(100, 3000, false, Nal::fu_start), ""},
          {pkt(101, 3000), ""},
          {marked(102, 3000, Nal::fu_end), ""},
          {wait_us(20000), "3000e"}},
         103},
        {"FU-A end fragment with the marker completes the frame",
         {{pkt(100, 3000, false, Nal::fu_start), ""},
          {pkt(101, 3000, false, Nal::fu_mid), ""},
          {marked(102, 3000, Nal::fu_end), "3000"}},
         103},
        {"unforced frame after a sequence gap waits, forced by the window it is empty",
         {{pkt(198, 3000), ""},
          {pkt(199, 3000), ""},
          {marked(200, 3000), "3000"},
          {pkt(205, 6000), ""},
          {marked(206, 6000), "", 20000},
          {wait_us(19999), ""},
          {wait_us(1), "6000e"},
          {marked(207, 9000), "9000"}},
         208},
        {"forced by the frame count a whole frame after a gap is empty",
         {{marked(200, 3000), "3000"},
          {pkt(205, 6000), ""},
          {marked(206, 6000), ""},
          {pkt(207, 9000), ""},
          {pkt(208, 12000), ""},
          {pkt(209, 15000), "6000e"}},
         207},
        {"packets lying before the delivered ones come back empty at once when forced",
         {{marked(200, 3000), "3000"},
          {pkt(150, 6000), ""},
          {pkt(210, 9000), ""},
          {pkt(220, 12000), ""},
          {pkt(230, 15000), "6000e"}},
         201},
        {"complete frame the depacketizer refuses leaves empty on the next forced delivery",
         {{marked(100, 3000, Nal::bad_stap), "", 20000}, {wait_us(20000), "3000e", 0}, {marked(101, 6000), "6000"}},
         102},
        {"deadline is 0 without pending frames and without an end time",
         {{wait_us(0), "", 0}, {pkt(100, 3000), "", 0}, {marked(101, 3000), "3000", 0}},
         102},
    };
    return table;
}

TEST(CompleteH264, EdgeCases) {
    for (const Edge& edge : edges()) {
        SCOPED_TRACE(edge.name);
        Harness h;
        for (std::size_t i = 0; i < edge.steps.size(); ++i) {
            const Step& step = edge.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            MessageList out;
            if (step.in.op == 'w') {
                h.now += microseconds(step.in.us);
                out = h.call({});
            } else {
                for (int k = 0; k < step.in.count; ++k) {
                    const auto seq = static_cast<std::uint16_t>(step.in.seq + k);
                    auto delivered = h.call({MediaMessage::rtp(
                        rtp(seq, step.in.ts, step.in.marker, payload_of(step.in.nal, seq)))});
                    out.insert(out.end(), delivered.begin(), delivered.end());
                }
            }
            EXPECT_EQ(Harness::describe(out), step.out);
            for (const auto& m : out) {
                EXPECT_EQ(m.payload_type, kH264PayloadType);
                if (m.size() > 0) {
                    ASSERT_GE(m.size(), 5u);
                    EXPECT_EQ((*m.bytes)[3], 1);
                }
            }
            if (step.deadline != kAny) {
                const std::int64_t want =
                    step.deadline == 0
                        ? 0
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (kStart + microseconds(step.deadline)).time_since_epoch())
                              .count();
                EXPECT_EQ(h.assembler.deadline(), want);
            }
            if (step.bytes != kAny) {
                EXPECT_EQ(h.assembler.pending_bytes(), static_cast<std::uint64_t>(step.bytes));
            }
        }
        EXPECT_EQ(h.assembler.next_sequence(), edge.next_sequence);
    }
}

TEST(CompleteH264, WrappedFrameKeepsPayloadOrder) {
    Harness h;
    MessageList in;
    const std::pair<std::uint16_t, Nal> packets[] = {
        {65534, Nal::fu_start}, {65535, Nal::fu_mid}, {0, Nal::fu_mid}, {1, Nal::fu_end}};
    for (const auto& [seq, nal] : packets) in.push_back(MediaMessage::rtp(rtp(seq, 3000, seq == 1, payload_of(nal, seq))));
    std::reverse(in.begin(), in.end());
    const auto out = h.call(std::move(in));
    ASSERT_EQ(out.size(), 1u);
    const RtpBytes want = {0, 0, 0, 1, 0x65, 0xfe, 0xff, 0x00, 0x01};
    EXPECT_EQ(*out[0].bytes, want);
}

TEST(CompleteH264, DeadlinePassedFollowsTheClock) {
    Harness h;
    EXPECT_FALSE(h.assembler.deadline_passed());
    h.call({MediaMessage::rtp(rtp(100, 3000, false, payload_of(Nal::single, 100)))});
    h.now += std::chrono::seconds(5);
    EXPECT_FALSE(h.assembler.deadline_passed());  // no end time yet
    h.call({MediaMessage::rtp(rtp(102, 3000, true, payload_of(Nal::single, 102)))});
    h.now += microseconds(19999);
    EXPECT_FALSE(h.assembler.deadline_passed());
    h.now += microseconds(1);
    EXPECT_TRUE(h.assembler.deadline_passed());
}

TEST(CompleteH264, RtcpPassesAndMalformedHeadersAreDropped) {
    Harness h;
    RtpBytes with_extension = rtp(100, 3000, true, {0x41, 1});
    with_extension[0] |= 0x10;  // extension bit, but the 4-byte header eats the payload
    RtpBytes short_csrc = rtp(100, 3000, true, {0x41, 1});
    short_csrc[0] |= 0x02;  // two contributing sources do not fit
    MessageList in = {MediaMessage::rtcp({0x80, 0xc8, 0, 1}), MediaMessage::rtp({0x80, 0x60, 0, 1}),
                      MediaMessage::rtp(rtp(100, 3000, true, {})), MediaMessage::rtp(with_extension),
                      MediaMessage::rtp(short_csrc), MediaMessage{}};
    const auto out = h.call(std::move(in));
    EXPECT_EQ(Harness::describe(out), "rtcp");
    EXPECT_EQ(h.assembler.pending_frames(), 0u);
    EXPECT_EQ(h.assembler.pending_bytes(), 0u);
}

TEST(CompleteH264, PendingBytesAboveEightMiBForceTheOldestOut) {
    Harness h;
    const std::vector<std::uint8_t> big(65536 - kRtpHeaderSize, 0x41);
    for (std::uint16_t i = 0; i < 128; ++i) {
        const auto out = h.call({MediaMessage::rtp(rtp(i, 3000, false, big))});
        ASSERT_TRUE(out.empty());
    }
    EXPECT_EQ(h.assembler.pending_bytes(), 8388608u);  // exactly the limit: kept
    const auto out = h.call({MediaMessage::rtp(rtp(128, 6000, false, {0x41}))});
    EXPECT_EQ(Harness::describe(out), "3000e");
    EXPECT_EQ(h.assembler.pending_bytes(), 13u);
    EXPECT_EQ(h.assembler.pending_frames(), 1u);
}

// Real access units: a key frame with SPS and PPS in-band and two slices,
// then predicted frames of several slices, some larger than one packet.
std::vector<RtpBytes> make_access_units(std::mt19937& rng, int count) {
    std::vector<RtpBytes> units;
    auto nal = [&](RtpBytes& au, std::uint8_t header, std::size_t size) {
        au.insert(au.end(), {0, 0, 0, 1, header});
        for (std::size_t i = 1; i < size; ++i) au.push_back(static_cast<std::uint8_t>(rng() | 1));
    };
    for (int i = 0; i < count; ++i) {
        RtpBytes au;
        if (i % 5 == 0) {
            nal(au, 0x67, 12);
            nal(au, 0x68, 4);
            nal(au, 0x65, 3000 + rng() % 4000);
            nal(au, 0x65, 900);
        } else {
            const int slices = 1 + static_cast<int>(rng() % 4);
            nal(au, 0x41, 1300 + rng() % 2000);  // always more than one packet
            for (int s = 1; s < slices; ++s) nal(au, 0x41, 20 + rng() % 2000);
        }
        units.push_back(std::move(au));
    }
    return units;
}

struct Sent {
    std::vector<RtpBytes> units;
    std::vector<std::vector<RtpBytes>> packets;  // per frame
};

Sent send_stream(std::mt19937& rng, int count, std::uint16_t first_sequence) {
    Sent sent;
    sent.units = make_access_units(rng, count);
    H264RtpPacketizer packetizer(0x1234abcd, first_sequence);
    for (int i = 0; i < count; ++i) {
        sent.packets.push_back(packetizer.packetize(sent.units[i], 3000u * static_cast<std::uint32_t>(i) + 1u));
    }
    return sent;
}

TEST(CompleteH264, RoundTripThroughShuffleDuplicatesAndDrops) {
    struct Case {
        const char* name;
        std::uint16_t first_sequence;
        bool shuffle;
        bool duplicate;
        std::vector<int> drop_frames;  // frames losing one packet
    };
    const std::vector<Case> cases = {
        {"in order", 1000, false, false, {}},
        {"in order across the sequence wrap", 65500, false, false, {}},
        {"shuffled pairs of frames", 65000, true, false, {}},
        {"shuffled with duplicates", 65400, true, true, {}},
        {"drops give empty frames exactly there", 30, false, false, {3, 11}},
        {"drops, shuffle and duplicates together", 65450, true, true, {2, 9, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(7);
        const int count = 20;
        Sent sent = send_stream(rng, count, c.first_sequence);
        for (int f : c.drop_frames) {
            auto& frame = sent.packets[f];
            // Not the last packet: losing a marker also loses the next frame's
            // place in sequence, which a separate edge case covers.
            ASSERT_GE(frame.size(), 2u);
            frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(rng() % (frame.size() - 1)));
        }
        std::vector<RtpBytes> wire;
        // The first frame of a stream goes in order: before any frame was
        // delivered, a contiguous run ending in the marker is taken as whole.
        wire = sent.packets[0];
        for (int f = 1; f < count; f += 2) {
            std::vector<RtpBytes> group = sent.packets[f];
            if (f + 1 < count) group.insert(group.end(), sent.packets[f + 1].begin(), sent.packets[f + 1].end());
            if (c.duplicate) {
                for (std::size_t k = 0; k < group.size(); k += 3) group.push_back(group[k]);
            }
            if (c.shuffle) std::shuffle(group.begin(), group.end(), rng);
            wire.insert(wire.end(), group.begin(), group.end());
        }
        Harness h;
        MessageList frames;
        for (std::size_t i = 0; i < wire.size();) {  // one to five packets per call
            const std::size_t n = std::min<std::size_t>(wire.size() - i, 1 + rng() % 5);
            MessageList in;
            for (std::size_t k = i; k < i + n; ++k) in.push_back(MediaMessage::rtp(wire[k]));
            i += n;
            auto out = h.call(std::move(in));
            frames.insert(frames.end(), out.begin(), out.end());
        }
        h.now += std::chrono::milliseconds(20);  // the last frames' windows run out
        auto rest = h.call({});
        frames.insert(frames.end(), rest.begin(), rest.end());

        ASSERT_EQ(frames.size(), static_cast<std::size_t>(count));
        for (int f = 0; f < count; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            EXPECT_EQ(frames[f].rtp_timestamp, 3000u * static_cast<std::uint32_t>(f) + 1u);
            const bool dropped = std::find(c.drop_frames.begin(), c.drop_frames.end(), f) != c.drop_frames.end();
            if (dropped) {
                EXPECT_EQ(frames[f].size(), 0u);
            } else {
                EXPECT_TRUE(*frames[f].bytes == sent.units[f]);
            }
        }
        EXPECT_EQ(h.assembler.pending_frames(), 0u);
        EXPECT_EQ(h.assembler.pending_bytes(), 0u);
    }
}

}  // namespace
