// test-labels: unit
#include "remote/peer/h264_rtp_packetizer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/peer/h264_rtp_depacketizer.hpp"

namespace {

using namespace remote::peer;
using Bytes = std::vector<std::uint8_t>;

Bytes nal(std::uint8_t header, std::size_t size, std::uint8_t fill = 0x5a) {
    Bytes n(size, fill);
    n[0] = header;
    return n;
}

Bytes annexb(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::vector<SharedBytes> shared(const std::vector<RtpBytes>& packets) {
    std::vector<SharedBytes> out;
    for (const auto& p : packets) out.push_back(std::make_shared<const RtpBytes>(p));
    return out;
}

TEST(H264RtpPacketizer, KeyFrameWithInBandParameterSets) {
    const Bytes sps = nal(0x67, 12), pps = nal(0x68, 4), idr = nal(0x65, 3000), idr2 = nal(0x65, 100);
    const Bytes au = annexb({sps, pps, idr, idr2});
    H264RtpPacketizer packetizer(0x11223344, 65534);
    const auto packets = packetizer.packetize(au, 0xdeadbeef);
    // SPS, PPS, three FU-A fragments (1218 + 1218 + 563 data bytes), second slice.
    ASSERT_EQ(packets.size(), 6u);
    const std::uint16_t sequences[] = {65534, 65535, 0, 1, 2, 3};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const auto view = parse_rtp(packets[i]);
        ASSERT_TRUE(view);
        EXPECT_EQ(packets[i][0], 0x80);  // version 2, nothing optional
        EXPECT_EQ(view->payload_type, 96);
        EXPECT_EQ(view->sequence, sequences[i]);
        EXPECT_EQ(view->timestamp, 0xdeadbeefu);
        EXPECT_EQ(view->ssrc, 0x11223344u);
        EXPECT_EQ(view->marker, i + 1 == packets.size());
        EXPECT_LE(view->payload_size, 1220u);
    }
    EXPECT_EQ(packetizer.next_sequence(), 4);
    EXPECT_EQ(Bytes(packets[0].begin() + 12, packets[0].end()), sps);
    EXPECT_EQ(Bytes(packets[1].begin() + 12, packets[1].end()), pps);
    // FU indicator keeps F and NRI of the IDR header; FU headers: start, middle, end.
    EXPECT_EQ(packets[2][12], 0x7c);
    EXPECT_EQ(packets[2][13], 0x85);
    EXPECT_EQ(packets[3][13], 0x05);
    EXPECT_EQ(packets[4][13], 0x45);
    EXPECT_EQ(packets[2].size(), 12u + 1220u);
    EXPECT_EQ(packets[4].size(), 12u + 2u + (2999u - 2 * 1218u));
    EXPECT_EQ(Bytes(packets[5].begin() + 12, packets[5].end()), idr2);

    const auto back = H264RtpDepacketizer{}.depacketize(shared(packets));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, au);
}

TEST(H264RtpPacketizer, FragmentsExactlyAboveTheLargestPayload) {
    struct Case {
        std::size_t nal_size;
        std::size_t packets;
        std::uint8_t header;
    };
    const Case cases[] = {
        {1, 1, 0x41},    {1220, 1, 0x41}, {1221, 2, 0x41}, {2437, 2, 0x41}, {2438, 3, 0x41},
        // Types a receiver would read as aggregation or fragmentation go as FU-A.
        {1, 2, 0x18},    {5, 2, 0x1c},    {3, 2, 0x00},    {2000, 2, 0x1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.nal_size) + " header " + std::to_string(c.header));
        H264RtpPacketizer packetizer(1, 100);
        const Bytes au = annexb({nal(c.header, c.nal_size)});
        const auto packets = packetizer.packetize(au, 0);
        ASSERT_EQ(packets.size(), c.packets);
        for (const auto& p : packets) EXPECT_LE(p.size(), 12u + 1220u);
        const auto back = H264RtpDepacketizer{}.depacketize(shared(packets));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, au);
    }
}

TEST(H264RtpPacketizer, ReadsThreeAndFourByteStartCodes) {
    // Leading garbage, 3- and 4-byte codes, an empty unit, and a trailing zero
    // that stays with its unit because only one zero joins the next code.
    const Bytes stream = {0xff, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xce,
                          0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x00, 0x00,
                          0x01, 0x41, 0x00, 0x00, 0x03, 0x01};
    const auto units = annexb_nal_units(stream);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 0x42}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 0xce}));
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 0x88, 0x00}));
    EXPECT_EQ(Bytes(units[3].begin(), units[3].end()), (Bytes{0x41, 0x00, 0x00, 0x03, 0x01}));

    H264RtpPacketizer packetizer(7, 9);
    EXPECT_TRUE(packetizer.packetize(Bytes{0x00, 0x00, 0x01}, 0).empty());
    EXPECT_TRUE(packetizer.packetize(Bytes{0x12, 0x34}, 0).empty());
    EXPECT_EQ(packetizer.next_sequence(), 9);
    EXPECT_THROW(H264RtpPacketizer(1, 1, 96, 2), std::invalid_argument);
}

TEST(H264RtpPacketizer, RandomAccessUnitsRoundTrip) {
    std::mt19937 rng(42);
    H264RtpPacketizer packetizer(5, 60000, 96, 100);  // small payloads: many fragments and wraps
    for (int i = 0; i < 200; ++i) {
        std::vector<Bytes> units;
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k) {
            Bytes u(1 + rng() % 700);
            for (auto& b : u) b = static_cast<std::uint8_t>(rng() | 0x01);  // no start codes inside
            units.push_back(std::move(u));
        }
        const Bytes au = annexb(units);
        const auto back = H264RtpDepacketizer{}.depacketize(shared(packetizer.packetize(au, i * 3000u)));
        ASSERT_TRUE(back);
        ASSERT_EQ(*back, au);
    }
}

RtpBytes packet(std::uint16_t seq, Bytes payload, std::uint32_t ts = 3000) {
    RtpBytes p(12 + payload.size());
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    p[4] = static_cast<std::uint8_t>(ts >> 24);
    p[5] = static_cast<std::uint8_t>(ts >> 16);
    p[6] = static_cast<std::uint8_t>(ts >> 8);
    p[7] = static_cast<std::uint8_t>(ts);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

TEST(H264RtpDepacketizer, ChecksEveryLength) {
    struct Case {
        std::string name;
        std::vector<RtpBytes> packets;
        std::optional<Bytes> want;
    };
    RtpBytes padded = packet(1, {0x41, 0x07, 0xee, 0xee, 0x03});
    padded[0] |= 0x20;  // three bytes of padding, the last one counting them
    RtpBytes bad_padding = padded;
    bad_padding.back() = 0;
    RtpBytes all_padding = packet(1, {0x41, 0x02});
    all_padding[0] |= 0x20;
    RtpBytes extended = packet(1, {0x00, 0x00, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x41, 0x09});
    extended[0] |= 0x10;  // profile 0, two words of extension, then the unit
    RtpBytes csrc = packet(1, {9, 9, 9, 9, 0x41, 0x0a});
    csrc[0] |= 0x01;
    const std::vector<Case> cases = {
        {"single NAL unit", {packet(1, {0x41, 0x01})}, Bytes{0, 0, 0, 1, 0x41, 0x01}},
        {"STAP-A of two units",
         {packet(1, {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68})},
         Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}},
        {"STAP-A announcing more than it holds", {packet(1, {0x78, 0x00, 0x03, 0x67, 0x42})}, std::nullopt},
        {"STAP-A with one trailing byte", {packet(1, {0x78, 0x00, 0x01, 0x67, 0x00})}, std::nullopt},
        {"STAP-A with a zero size", {packet(1, {0x78, 0x00, 0x00, 0x00, 0x01, 0x67})}, std::nullopt},
        {"STAP-A without units", {packet(1, {0x78})}, std::nullopt},
        {"FU-A start, middle, end",
         {packet(1, {0x7c, 0x85, 0xaa}), packet(2, {0x7c, 0x05, 0xbb}), packet(3, {0x7c, 0x45, 0xcc})},
         Bytes{0, 0, 0, 1, 0x65, 0xaa, 0xbb, 0xcc}},
        {"FU-A left open", {packet(1, {0x7c, 0x85, 0xaa}), packet(2, {0x7c, 0x05, 0xbb})}, std::nullopt},
        {"FU-A middle without start", {packet(1, {0x7c, 0x05, 0xaa}), packet(2, {0x7c, 0x45, 0xbb})}, std::nullopt},
        {"FU-A start with the end bit", {packet(1, {0x7c, 0xc5, 0xaa})}, std::nullopt},
        {"FU-A type changes inside the unit", {packet(1, {0x7c, 0x85, 0xaa}), packet(2, {0x7c, 0x41, 0xbb})}, std::nullopt},
        {"FU-A of one byte", {packet(1, {0x7c})}, std::nullopt},
        {"single unit inside an open FU-A",
         {packet(1, {0x7c, 0x85, 0xaa}), packet(2, {0x41, 0x01}), packet(3, {0x7c, 0x45, 0xcc})},
         std::nullopt},
        {"STAP-B", {packet(1, {0x79, 0x00, 0x00, 0x00, 0x01, 0x41})}, std::nullopt},
        {"FU-B", {packet(1, {0x7d, 0x85, 0x00, 0x00, 0xaa})}, std::nullopt},
        {"type 0", {packet(1, {0x00, 0x01})}, std::nullopt},
        {"type 31", {packet(1, {0x1f, 0x01})}, std::nullopt},
        {"padding is removed", {padded}, Bytes{0, 0, 0, 1, 0x41, 0x07}},
        {"padding count 0", {bad_padding}, std::nullopt},
        {"padding eating the payload", {all_padding}, std::nullopt},
        {"header extension is skipped", {extended}, Bytes{0, 0, 0, 1, 0x41, 0x09}},
        {"contributing source is skipped", {csrc}, Bytes{0, 0, 0, 1, 0x41, 0x0a}},
        {"packets of two timestamps", {packet(1, {0x41, 1}, 3000), packet(2, {0x41, 2}, 6000)}, std::nullopt},
        {"header only", {RtpBytes(packet(1, {}))}, std::nullopt},
        {"no packets", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(H264RtpDepacketizer{}.depacketize(shared(c.packets)), c.want);
    }
    const std::vector<SharedBytes> with_null = {nullptr};
    EXPECT_FALSE(H264RtpDepacketizer{}.depacketize(with_null));
}

}  // namespace
