// test-labels: unit
#include "runner/channel_arguments.hpp"
#include "testing/error_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace runner {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

TEST(ChannelArguments, KindsAndMissingKeys) {
    const EncodableValue value(EncodableMap{{"width", 1280},
                                            {"wide", EncodableValue(std::int64_t{1280})},
                                            {"fixture", true},
                                            {"report", "/tmp/r.json"},
                                            {"ms", 1.5},
                                            {"whole", 2}});
    const ChannelArguments local(value, "Missing argument: ");
    const ChannelArguments lan(value, "Missing LAN argument: ");
    struct Case {
        const char* name;
        std::function<void()> read;
        std::string error;
    };
    const Case cases[] = {
        {"32-bit integer", [&] { EXPECT_EQ(local.int32("width"), 1280); }, ""},
        {"64-bit where 32 is read", [&] { local.int32("wide"); }, "bad variant access"},
        {"integer where a double is read", [&] { local.float64("whole"); }, "bad variant access"},
        {"double", [&] { EXPECT_EQ(local.float64("ms"), 1.5); }, ""},
        {"text read as bool", [&] { local.boolean("report"); }, "bad variant access"},
        {"missing, preview channel", [&] { local.boolean("interpolate"); }, "Missing argument: interpolate"},
        {"missing, session channel", [&] { lan.text("code"); }, "Missing LAN argument: code"},
        {"optional absent", [&] { EXPECT_EQ(local.optional_int32("fps"), std::nullopt); }, ""},
        {"optional present", [&] { EXPECT_EQ(local.optional_boolean("fixture"), true); }, ""},
        {"optional of the wrong kind", [&] { local.optional_int32("wide"); }, "bad variant access"},
        {"optional double given an integer", [&] { local.optional_float64("whole"); }, "bad variant access"},
    };
    for (const Case& c : cases) EXPECT_EQ(test_support::error_of(c.read), c.error) << c.name;
}

TEST(ChannelArguments, OnlyAMapIsAnArgumentMap) {
    for (const EncodableValue& value : {EncodableValue(), EncodableValue(EncodableList{}), EncodableValue("x")})
        EXPECT_THAT([&] { ChannelArguments(value, "Missing argument: "); },
                    ThrowsMessage<std::exception>(StrEq("bad variant access")));
}

}  // namespace
}  // namespace runner
