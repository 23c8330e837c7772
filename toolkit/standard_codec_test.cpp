// test-labels: unit
#include "toolkit/standard_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace toolkit {
namespace {

std::vector<std::uint8_t> bytes_of(const MessageBytes& bytes) { return {bytes.begin(), bytes.end()}; }

EncodableValue nested_map() {
    EncodableMap inner{{"level", EncodableValue(2)}, {"blob", EncodableValue(EncodableValue::Bytes{0, 255, 7})}};
    EncodableMap middle{{"inner", EncodableValue(inner)}, {"list", EncodableValue(EncodableList{1, 2L, "x"})}};
    return EncodableValue(EncodableMap{{"middle", EncodableValue(middle)}, {"", EncodableValue()}});
}

TEST(StandardCodec, RoundTripsEveryKind) {
    struct Case {
        const char* name;
        EncodableValue value;
        ValueKind kind;
    };
    const std::vector<Case> cases = {
        {"null", EncodableValue(), ValueKind::null},
        {"true", EncodableValue(true), ValueKind::boolean},
        {"false", EncodableValue(false), ValueKind::boolean},
        {"int32 zero", EncodableValue(0), ValueKind::int32},
        {"int32 min", EncodableValue(std::numeric_limits<std::int32_t>::min()), ValueKind::int32},
        {"int32 max", EncodableValue(std::numeric_limits<std::int32_t>::max()), ValueKind::int32},
        {"int64 small value stays int64", EncodableValue(5L), ValueKind::int64},
        {"int64 above 2^31", EncodableValue(std::int64_t{1} << 31), ValueKind::int64},
        {"int64 min", EncodableValue(std::numeric_limits<std::int64_t>::min()), ValueKind::int64},
        {"double", EncodableValue(-1.5e300), ValueKind::float64},
        {"double zero stays double", EncodableValue(0.0), ValueKind::float64},
        {"double infinity", EncodableValue(std::numeric_limits<double>::infinity()), ValueKind::float64},
        {"empty text", EncodableValue(""), ValueKind::string},
        {"korean text", EncodableValue("원격 연결"), ValueKind::string},
        {"empty bytes", EncodableValue(EncodableValue::Bytes{}), ValueKind::bytes},
        {"bytes", EncodableValue(EncodableValue::Bytes{0, 1, 0x80, 0xFF}), ValueKind::bytes},
        {"empty list", EncodableValue(EncodableList{}), ValueKind::list},
        {"mixed list", EncodableValue(EncodableList{EncodableValue(), true, 3, 4L, 5.5, "six"}), ValueKind::list},
        {"empty map", EncodableValue(EncodableMap{}), ValueKind::map},
        {"nested maps", nested_map(), ValueKind::map},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodableValue decoded = StandardCodec::decode_value(StandardCodec::encode_value(c.value));
        EXPECT_EQ(decoded.kind(), c.kind);
        EXPECT_EQ(decoded, c.value);
    }
}

TEST(StandardCodec, KeepsInt32AndInt64Apart) {
    EncodableValue small = StandardCodec::decode_value(StandardCodec::encode_value(EncodableValue(7)));
    EncodableValue wide = StandardCodec::decode_value(StandardCodec::encode_value(EncodableValue(7L)));
    EXPECT_EQ(small.get<std::int32_t>(), 7);
    EXPECT_EQ(wide.get<std::int64_t>(), 7);
    EXPECT_NE(small, wide);
    EXPECT_EQ(small.long_value(), wide.long_value());
    try {
        (void)wide.get<std::int32_t>();
        FAIL() << "no exception";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "bad variant access");
    }
}

TEST(StandardCodec, AccessorsRaiseTheirOwnTexts) {
    EncodableValue map(EncodableMap{{"a", EncodableValue(1)}});
    try {
        (void)map.get<EncodableMap>().at("b");
        FAIL() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
    EXPECT_THROW((void)map.get<std::string>(), std::bad_variant_access);
    EXPECT_THROW((void)map.get<EncodableMap>().at("a").get<double>(), BadVariantAccess);
    EXPECT_THROW((void)EncodableValue(1.0).long_value(), BadVariantAccess);
    EXPECT_EQ(map.get<EncodableMap>().at("a").get<std::int32_t>(), 1);
}

TEST(StandardCodec, EncodesTheDocumentedLayout) {
    EXPECT_EQ(bytes_of(StandardCodec::encode_value(EncodableValue(0x01020304))),
              (std::vector<std::uint8_t>{0x03, 0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(bytes_of(StandardCodec::encode_value(EncodableValue(EncodableMap{{"k", EncodableValue("v")}}))),
              (std::vector<std::uint8_t>{0x0D, 1, 0, 0, 0, 1, 0, 0, 0, 'k', 0x07, 1, 0, 0, 0, 'v'}));
    EXPECT_EQ(bytes_of(StandardCodec::encode_method_call({"go", EncodableValue()})),
              (std::vector<std::uint8_t>{2, 0, 0, 0, 'g', 'o', 0x00}));
}

TEST(StandardCodec, EnvelopesRoundTrip) {
    MethodCall call{"setAccessPassword", nested_map()};
    MethodCall decoded_call = StandardCodec::decode_method_call(StandardCodec::encode_method_call(call));
    EXPECT_EQ(decoded_call.method, call.method);
    EXPECT_EQ(decoded_call.arguments, call.arguments);

    MethodReply success = StandardCodec::decode_reply(StandardCodec::encode_success(EncodableValue(42L)));
    EXPECT_EQ(success.kind, ReplyKind::success);
    EXPECT_EQ(success.value, EncodableValue(42L));

    MethodReply error = StandardCodec::decode_reply(
        StandardCodec::encode_error("lan_media", std::string("Missing LAN argument: code"), EncodableValue(3)));
    EXPECT_EQ(error.kind, ReplyKind::error);
    EXPECT_EQ(error.code, "lan_media");
    EXPECT_EQ(error.message, std::optional<std::string>("Missing LAN argument: code"));
    EXPECT_EQ(error.details, EncodableValue(3));

    MethodReply no_message = StandardCodec::decode_reply(StandardCodec::encode_error("x", std::nullopt, {}));
    EXPECT_EQ(no_message.kind, ReplyKind::error);
    EXPECT_FALSE(no_message.message.has_value());

    EXPECT_EQ(StandardCodec::decode_reply({}).kind, ReplyKind::not_implemented);
    EXPECT_TRUE(StandardCodec::encode_not_implemented().empty());
}

TEST(StandardCodec, RefusesMalformedInput) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        B bytes;
    };
    const std::vector<Case> values = {
        {"empty", {}},
        {"unknown tag", {0x05}},
        {"tag 0xFF", {0xFF}},
        {"truncated int32", {0x03, 1, 2, 3}},
        {"truncated int64", {0x04, 1, 2, 3, 4, 5, 6, 7}},
        {"truncated double", {0x06, 0, 0}},
        {"truncated text length", {0x07, 1, 0}},
        {"text longer than message", {0x07, 5, 0, 0, 0, 'a', 'b'}},
        {"text length near 2^32", {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"overlong UTF-8", {0x07, 2, 0, 0, 0, 0xC0, 0x80}},
        {"UTF-8 surrogate", {0x07, 3, 0, 0, 0, 0xED, 0xA0, 0x80}},
        {"bytes longer than message", {0x08, 3, 0, 0, 0, 1}},
        {"list count beyond message", {0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}},
        {"list missing item", {0x0C, 2, 0, 0, 0, 0x00}},
        {"map count beyond message", {0x0D, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"map key truncated", {0x0D, 1, 0, 0, 0, 4, 0, 0, 0, 'a', 0x00}},
        {"map without value", {0x0D, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0}},
        {"map key repeated", {0x0D, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0x00, 1, 0, 0, 0, 'a', 0x00}},
        {"map keys out of order", {0x0D, 2, 0, 0, 0, 1, 0, 0, 0, 'b', 0x00, 1, 0, 0, 0, 'a', 0x00}},
        {"map key not UTF-8", {0x0D, 1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0x00}},
        {"trailing byte", {0x00, 0x00}},
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)StandardCodec::decode_value(c.bytes), std::invalid_argument);
    }

    B deep;
    for (std::size_t i = 0; i <= kMaxDepth + 1; ++i) deep.insert(deep.end(), {0x0C, 1, 0, 0, 0});
    deep.push_back(0x00);
    EXPECT_THROW((void)StandardCodec::decode_value(deep), std::invalid_argument);

    const std::vector<Case> calls = {
        {"empty call", {}},
        {"method without arguments", {2, 0, 0, 0, 'g', 'o'}},
        {"method name truncated", {9, 0, 0, 0, 'g'}},
        {"call with trailing byte", {2, 0, 0, 0, 'g', 'o', 0x00, 0x00}},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)StandardCodec::decode_method_call(c.bytes), std::invalid_argument);
    }

    const std::vector<Case> replies = {
        {"unknown reply tag", {0x02, 0x00}},
        {"success without value", {0x00}},
        {"error without code", {0x01}},
        {"error message is a number", {0x01, 1, 0, 0, 0, 'x', 0x03, 1, 0, 0, 0, 0x00}},
        {"error without details", {0x01, 1, 0, 0, 0, 'x', 0x00}},
        {"success with trailing byte", {0x00, 0x00, 0x00}},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)StandardCodec::decode_reply(c.bytes), std::invalid_argument);
    }
}

TEST(StandardCodec, WipeClearsNestedSecrets) {
    EncodableValue value(EncodableMap{{"password", EncodableValue("hunter2")},
                                      {"list", EncodableValue(EncodableList{"secret"})}});
    wipe(value);
    EXPECT_TRUE(value.is_null());
}

}  // namespace
}  // namespace toolkit
