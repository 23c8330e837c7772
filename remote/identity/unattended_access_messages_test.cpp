// test-labels: unit
#include "remote/identity/unattended_access_messages.hpp"
#include "testing/error_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace remote::identity {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using remote::Bytes32;

Bytes32 binding_of(std::uint8_t seed) {
    Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

std::vector<std::uint8_t> raw(std::uint8_t kind, const Bytes32& binding, const std::vector<std::uint8_t>& payload,
                              const char* magic = "ZRA1") {
    std::vector<std::uint8_t> out(magic, magic + 4);
    out.push_back(kind);
    out.insert(out.end(), binding.begin(), binding.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST(UnattendedAccessMessages, EncodeDecodeTable) {
    const Bytes32 binding = binding_of(1);
    const std::vector<std::uint8_t> max_password(256, 'p');
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::vector<std::uint8_t> payload;
        bool valid;
    } cases[] = {
        {"host has no password", 1, {0}, true},
        {"host has a password", 1, {1}, true},
        {"host flag 2", 1, {2}, false},
        {"host flag with two bytes", 1, {1, 0}, false},
        {"password of one byte", 2, {'x'}, true},
        {"password of 256 bytes", 2, max_password, true},
        {"result wrong", 3, {1}, true},
        {"result locked out", 3, {3}, true},
        {"result 4", 3, {4}, false},
        {"result with two bytes", 3, {0, 0}, false},
        {"kind 0", 0, {0}, false},
        {"kind 4", 4, {0}, false},
        {"empty host flag", 1, {}, false},
        {"empty password", 2, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = raw(c.kind, binding, c.payload);
        if (!c.valid) {
            EXPECT_THAT([&] { encode_unattended_message(c.kind, binding, c.payload); },
                        ThrowsMessage<std::invalid_argument>(StrEq(kUnattendedInvalidText)));
            // A kind-valid length that breaks the kind's rule is invalid;
            // a wrong length is not bound at all.
            const bool length_ok = !c.payload.empty() && c.payload.size() <= 256;
            EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] { decode_unattended_message(bytes, binding); }),
                      length_ok ? kUnattendedInvalidText : kUnattendedUnboundText);
            continue;
        }
        const SecretBytes encoded = encode_unattended_message(c.kind, binding, c.payload);
        EXPECT_EQ(std::vector<std::uint8_t>(encoded.data(), encoded.data() + encoded.size()), bytes);
        const UnattendedMessage decoded = decode_unattended_message(encoded.span(), binding);
        EXPECT_EQ(decoded.kind, c.kind);
        EXPECT_EQ(std::vector<std::uint8_t>(decoded.payload.begin(), decoded.payload.end()), c.payload);
        EXPECT_EQ(decoded.payload.data(), encoded.data() + 37);  // a view, no copy
    }
    EXPECT_EQ(encode_unattended_message(2, binding, max_password).size(), 293u);
}

TEST(UnattendedAccessMessages, DecodeRefusesUnboundMessages) {
    const Bytes32 binding = binding_of(1);
    auto flipped = raw(3, binding, {0});
    flipped[36] ^= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"257-byte password", raw(2, binding, std::vector<std::uint8_t>(257, 'p'))},
        {"37 bytes", raw(1, binding, {})},
        {"empty", {}},
        {"4 bytes", {'Z', 'R', 'A', '1'}},
        {"other magic", raw(1, binding, {1}, "ZRA2")},
        {"other session", raw(1, binding_of(2), {1})},
        {"last binding byte", flipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { decode_unattended_message(c.bytes, binding); },
                    ThrowsMessage<std::invalid_argument>(StrEq(kUnattendedUnboundText)));
    }
}

TEST(UnattendedAccessMessages, CapabilityLineTable) {
    struct Case {
        const char* name;
        std::string sdp;
        bool offers;
    } cases[] = {
        {"first line", "a=x-zerav-access:1\r\nv=0\r\n", true},
        {"only the line", "a=x-zerav-access:1\r\n", true},
        {"after a line feed", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\na=x-zerav-access:1\r\n", true},
        {"after a bare line feed", "v=0\na=x-zerav-access:1\r\n", true},
        {"without CR LF", "v=0\r\na=x-zerav-access:1", false},
        {"with LF only", "v=0\r\na=x-zerav-access:1\n", false},
        {"in the middle of a line", "v=0\r\nxa=x-zerav-access:1\r\n", false},
        {"first occurrence mid-line", "x a=x-zerav-access:1\r\na=x-zerav-access:1\r\n", false},
        {"other value", "a=x-zerav-access:0\r\n", false},
        {"longer value", "a=x-zerav-access:10\r\n", false},
        {"short text", "a=x-zerav-access:1\r", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offers_unattended_access(c.sdp), c.offers);
    }
}

}  // namespace
}  // namespace remote::identity
