// test-labels: unit
#include "remote/lan/remote_cursor_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/lan/codec_test_support.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;
using remote::Bytes32;
using Rect = remote::media::DisplayInfo::Rect;

using remote::lan::testing::binding_of;

TEST(CursorScaling, CornersInsideAndOutside) {
    const Rect full{0, 0, 1920, 1080};
    const Rect second{1920, -200, 3840, 880};  // a display right of the primary one
    struct Case {
        Rect bounds;
        bool showing;
        std::int64_t px, py;
        RemoteCursor want;
    } cases[] = {
        {full, true, 0, 0, {1, 0, 0}},
        {full, true, 1919, 1079, {1, 65535, 65535}},
        {full, true, 960, 540, {1, std::uint16_t(960 * 65535 / 1919), std::uint16_t(540 * 65535 / 1079)}},
        {full, true, 1920, 500, {0, 0, 0}},  // right edge is exclusive
        {full, true, 500, 1080, {0, 0, 0}},  // bottom edge is exclusive
        {full, true, -1, 0, {0, 0, 0}},
        {full, false, 100, 100, {0, 0, 0}},  // not shown
        {second, true, 1920, -200, {1, 0, 0}},
        {second, true, 3839, 879, {1, 65535, 65535}},
        {second, true, 1919, 0, {0, 0, 0}},  // on the other display
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cursor_from_position(c.bounds, c.showing, c.px, c.py), c.want)
            << c.px << "," << c.py << " in " << c.bounds.left << "," << c.bounds.top;
    }
}

TEST(CursorScaling, RefusesDegenerateBounds) {
    for (const Rect r : {Rect{0, 0, 1, 100}, Rect{0, 0, 100, 1}, Rect{10, 10, 10, 20}, Rect{10, 10, 5, 20}}) {
        EXPECT_THAT([&] { cursor_from_position(r, true, 0, 0); },
                    ThrowsMessage<std::invalid_argument>(StrEq(kCursorInvalidBoundsText)));
    }
    EXPECT_EQ(cursor_from_position(Rect{0, 0, 2, 2}, true, 1, 1), (RemoteCursor{1, 65535, 65535}));
}

TEST(CursorMessage, LayoutAndRoundTrip) {
    const Bytes32 binding = binding_of(0x5A);
    const auto wire = encode_cursor(binding, 0x01020304, RemoteCursor{1, 0xBEEF, 0x1234});
    ASSERT_EQ(wire.size(), kCursorMessageSize);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "ZCR1");
    EXPECT_EQ(wire[4], 0x5A);
    EXPECT_EQ(wire[36], 0x04);
    EXPECT_EQ(wire[39], 0x01);
    EXPECT_EQ(wire[40], 1);
    EXPECT_EQ(wire[41], 0xEF);
    EXPECT_EQ(wire[42], 0xBE);
    EXPECT_EQ(wire[43], 0x34);

    std::uint32_t last = 0x01020303;
    EXPECT_EQ(decode_cursor(wire, binding, last), (RemoteCursor{1, 0xBEEF, 0x1234}));
    EXPECT_EQ(last, 0x01020304u);

    // Any non-zero visible value is written as 1.
    EXPECT_EQ(encode_cursor(binding, 1, RemoteCursor{7, 0, 0})[40], 1);
    EXPECT_THAT([&] { encode_cursor(binding, 0, {}); },
                ThrowsMessage<std::invalid_argument>(StrEq(kCursorInvalidSequenceText)));
}

TEST(CursorMessage, SequenceRules) {
    const Bytes32 binding = binding_of(1);
    std::uint32_t last = 0;
    for (std::uint32_t s = 1; s <= 3; ++s) decode_cursor(encode_cursor(binding, s, {}), binding, last);
    EXPECT_EQ(last, 3u);
    struct Case {
        std::uint32_t sequence;
    } refused[] = {{5}, {3}, {2}};  // a gap, a repeat, going back
    for (const Case& c : refused) {
        EXPECT_THAT([&] { decode_cursor(encode_cursor(binding, c.sequence, {}), binding, last); },
                    ThrowsMessage<std::invalid_argument>(StrEq(kCursorInvalidSequenceText)));
        EXPECT_EQ(last, 3u);
    }
    // A zero sequence on the wire is refused even when the counter is at its start.
    auto zero = encode_cursor(binding, 1, {});
    zero[36] = 0;
    std::uint32_t fresh = 0;
    EXPECT_THAT([&] { decode_cursor(zero, binding, fresh); },
                ThrowsMessage<std::invalid_argument>(StrEq(kCursorInvalidSequenceText)));
    // The counter never wraps.
    std::uint32_t at_max = 0xFFFFFFFFu;
    EXPECT_THAT([&] { decode_cursor(zero, binding, at_max); },
                ThrowsMessage<std::invalid_argument>(StrEq(kCursorInvalidSequenceText)));
}

TEST(CursorMessage, RefusesMalformedMessages) {
    const Bytes32 binding = binding_of(9);
    const auto good = encode_cursor(binding, 1, RemoteCursor{1, 10, 20});
    auto longer = good;
    longer.push_back(0);
    std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
    auto visible2 = good;
    visible2[40] = 2;
    auto bad_magic = good;
    bad_magic[3] = '2';
    auto bad_binding = good;
    bad_binding[35] ^= 1;
    for (const auto* m : {&longer, &shorter, &visible2, &bad_magic, &bad_binding}) {
        std::uint32_t last = 0;
        EXPECT_THAT([&] { decode_cursor(*m, binding, last); },
                    ThrowsMessage<std::invalid_argument>(StrEq(kCursorInvalidMessageText)));
        EXPECT_EQ(last, 0u);
    }
}

}  // namespace
