// test-labels: unit
#include "remote/lan/control_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace remote::lan;

TEST(ControlMessage, LayoutRoundTrip) {
    RcControlMessage m;
    m.type = kMsgInputEvent;
    m.sender_role = 2;
    m.session_id.fill(0x11);
    m.sequence = 0x0102030405060708ULL;
    m.transcript.fill(0x22);
    m.reason = 0;
    m.value = 0xAABBCCDD00112233ULL;
    m.event = {3, 640, 480, -120, 1};
    std::uint8_t wire[kControlMessageSize];
    write_control_message(m, wire);

    EXPECT_EQ(std::string(reinterpret_cast<char*>(wire), 4), "RCS4");
    EXPECT_EQ(wire[4], 4);
    EXPECT_EQ(wire[5], 0);
    EXPECT_EQ(wire[6], 11);
    EXPECT_EQ(wire[7], 2);
    EXPECT_EQ(wire[40], 0x08);  // little-endian sequence
    EXPECT_EQ(wire[47], 0x01);
    EXPECT_EQ(wire[84], 0x33);
    EXPECT_EQ(wire[92], 3);
    EXPECT_EQ(wire[104], 0x88);  // c = -120 = 0xFFFFFF88
    EXPECT_EQ(wire[107], 0xFF);
    EXPECT_FALSE(event_bytes_zero(wire));

    const RcControlMessage back = read_control_message(wire);
    EXPECT_EQ(back.type, m.type);
    EXPECT_EQ(back.sequence, m.sequence);
    EXPECT_EQ(back.value, m.value);
    EXPECT_EQ(back.session_id, m.session_id);
    EXPECT_EQ(back.transcript, m.transcript);
    EXPECT_EQ(back.event.c, -120);
    EXPECT_EQ(back.event.d, 1);
}

TEST(ControlMessage, RequiredReason) {
    EXPECT_EQ(required_reason(kMsgRejectViewing), 13u);
    EXPECT_EQ(required_reason(kMsgStop), 14u);
    for (std::uint8_t t : {1, 2, 3, 6, 12, 13, 14}) EXPECT_EQ(required_reason(t), 0u);
}

TEST(ControlMessage, EventRules) {
    struct Case {
        RcInputEvent event;
        bool valid;
    } cases[] = {
        {{1, 65535, 0, 0, 0}, true},
        {{1, 65536, 0, 0, 0}, false},
        {{1, -1, 0, 0, 0}, false},  // a compared unsigned
        {{1, 5, 5, 1, 0}, false},
        {{2, 5, 5, 1, 1}, true},
        {{2, 5, 5, 3, 0}, true},
        {{2, 5, 5, 0, 0}, false},
        {{2, 5, 5, 4, 0}, false},
        {{2, 5, 5, 1, 2}, false},
        {{3, 5, 5, 0, 0}, false},
        {{3, 5, 5, -1200, 0}, true},
        {{3, 5, 5, 1200, 1}, true},
        {{3, 5, 5, 1201, 0}, false},
        {{3, 5, 5, 120, 2}, false},
        {{4, 30, 1, 1, 1}, false},
        {{4, 30, 1, 1, 0}, true},
        {{4, 30, 0, 1, 2}, true},
        {{4, 30, 0, 1, 65535}, true},
        {{4, 30, 0, 1, 65536}, false},
        {{4, 30, 0, 0, 5}, false},
        {{4, 30, 0, 0, 0}, true},
        {{4, 0, 0, 0, 0}, false},
        {{4, 128, 0, 0, 0}, false},
        {{4, 30, 2, 0, 0}, false},
        {{4, 30, 0, 2, 0}, false},
        {{5, 0, 0, 0, 0}, true},
        {{5, 0, 0, 0, 1}, false},
        {{6, 0, 0, 0, 0}, true},
        {{6, 1, 0, 0, 0}, false},
        {{7, 1, 0, 0, 0}, true},
        {{7, 3, 0, 0, 0}, true},
        {{7, 4, 0, 0, 0}, false},
        {{7, 0, 0, 0, 0}, false},
        {{7, 2, 1, 0, 0}, false},
        {{0, 0, 0, 0, 0}, false},
        {{8, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        const auto& e = c.event;
        EXPECT_EQ(input_event_valid(e), c.valid) << e.type << " " << e.a << " " << e.b << " " << e.c << " " << e.d;
    }
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ControlMessage, TextRules) {
    std::string four_byte_256;
    for (int i = 0; i < 256; ++i) four_byte_256 += "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", false},
        {"hello", true},
        {four_byte_256, true},            // 1024 bytes, 256 scalars
        {std::string(257, 'a'), false},   // 257 scalars
        {std::string(256, 'a'), true},
        {"a\tb", false},
        {"a\nb", false},
        {"\x7F", false},
        {"\xC2\x80", false},              // U+0080
        {"\xC2\x9F", false},              // U+009F
        {"\xC2\xA0", true},               // U+00A0
        {"\xED\xA0\x80", false},          // surrogate
        {"\xC0\xAF", false},              // overlong
        {"\xEC\x95\x88\xEB\x85\x95", true},
    };
    for (const auto& c : cases) EXPECT_EQ(control_text_valid(bytes(c.text)), c.valid) << testing::PrintToString(c.text);
    EXPECT_FALSE(control_text_valid(bytes(four_byte_256 + "a")));  // 1025 bytes
}

}  // namespace
