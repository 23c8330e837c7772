// test-labels: unit
#include "remote/lan/display_list_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/lan/codec_test_support.hpp"
#include "testing/error_text.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;
using remote::Bytes32;

using remote::lan::testing::binding_of;

TEST(DisplayList, LayoutAndRoundTrip) {
    const Bytes32 binding = binding_of(0x33);
    const std::vector<DisplayDescriptor> displays{{0, 1920, 1080, 60}, {1, 2560, 1440, 144}};
    const auto wire = encode_display_list(displays, binding);
    ASSERT_EQ(wire.size(), 37u + 32u);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "ZMO1");
    EXPECT_EQ(wire[4], 0x33);
    EXPECT_EQ(wire[36], 2);
    EXPECT_EQ(wire[37 + 16 + 0], 1);  // index of entry 1
    EXPECT_EQ(wire[41 + 16], 0x00);   // 2560 = 0x0A00
    EXPECT_EQ(wire[42 + 16], 0x0A);
    EXPECT_EQ(wire[49 + 16], 144);
    EXPECT_EQ(decode_display_list(wire, binding), displays);

    // Sixteen entries are the most a list holds, on both sides.
    std::vector<DisplayDescriptor> sixteen;
    for (std::uint32_t i = 0; i < 16; ++i) sixteen.push_back({i, 48 + i, 32768 - i, 30});
    EXPECT_EQ(decode_display_list(encode_display_list(sixteen, binding), binding), sixteen);
    auto seventeen = sixteen;
    seventeen.push_back({16, 800, 600, 60});
    EXPECT_THAT([&] { encode_display_list(seventeen, binding); },
                ThrowsMessage<std::invalid_argument>(StrEq(kDisplayCountInvalidText)));
    EXPECT_THAT([&] { encode_display_list({}, binding); },
                ThrowsMessage<std::invalid_argument>(StrEq(kDisplayCountInvalidText)));
}

TEST(DisplayList, ReaderRefusals) {
    const Bytes32 binding = binding_of(0x44);
    const DisplayDescriptor ok{0, 1920, 1080, 60};
    struct Case {
        const char* name;
        std::vector<DisplayDescriptor> displays;  // written as given
        std::string_view error;                   // empty: accepted
    } cases[] = {
        {"width 47", {{0, 47, 1080, 60}}, kDisplayDescriptorInvalidText},
        {"height 32769", {{0, 1920, 32769, 60}}, kDisplayDescriptorInvalidText},
        {"75 Hz", {{0, 1920, 1080, 75}}, kDisplayDescriptorInvalidText},
        {"0 Hz", {{0, 1920, 1080, 0}}, kDisplayDescriptorInvalidText},
        {"second entry index 0", {ok, {0, 1920, 1080, 60}}, kDisplayDescriptorInvalidText},
        {"first entry index 1", {{1, 1920, 1080, 60}}, kDisplayDescriptorInvalidText},
        {"smallest sides", {{0, 48, 48, 90}}, {}},
        {"largest sides", {{0, 32768, 32768, 120}}, {}},
    };
    for (const Case& c : cases) {
        const auto wire = encode_display_list(c.displays, binding);
        if (!c.error.empty()) {
            EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] { decode_display_list(wire, binding); }),
                      c.error)
                << c.name;
        } else {
            EXPECT_EQ(decode_display_list(wire, binding), c.displays) << c.name;
        }
    }
}

TEST(DisplayList, RefusesWrongFraming) {
    const Bytes32 binding = binding_of(0x55);
    const auto one = encode_display_list(std::vector<DisplayDescriptor>{{0, 1920, 1080, 60}}, binding);
    ASSERT_EQ(one.size(), 53u);
    auto longer = one;  // 54 bytes for count 1
    longer.push_back(0);
    auto count0 = one;
    count0[36] = 0;
    auto count2 = one;
    count2[36] = 2;
    auto count17 = std::vector<std::uint8_t>(37 + 16 * 17, 0);
    std::copy(one.begin(), one.begin() + 36, count17.begin());
    count17[36] = 17;
    auto bad_magic = one;
    bad_magic[0] = 'X';
    auto bad_binding = one;
    bad_binding[4] ^= 0x80;
    std::vector<std::uint8_t> header_only(one.begin(), one.begin() + 36);
    std::vector<std::uint8_t> empty;
    for (const auto* m : {&longer, &count0, &count2, &count17, &bad_magic, &bad_binding, &header_only, &empty}) {
        EXPECT_THAT([&] { decode_display_list(*m, binding); },
                    ThrowsMessage<std::invalid_argument>(StrEq(kDisplayListInvalidText)));
    }
}

}  // namespace
