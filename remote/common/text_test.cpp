// test-labels: unit
#include "remote/common/text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "remote/common/errors.hpp"

namespace {

using remote::hex_lower;
using remote::hex_upper_grouped;
using remote::json_quote;
using remote::parse_hex_exact;

TEST(JsonQuote, EscapesOnlyControlBytesQuoteAndBackslash) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\t\"\xC3\xA9", "\"\\u0009\\\"\xC3\xA9\""},
        {"a\\b", "\"a\\\\b\""},
        {std::string("\0\x1F\x7F", 3), "\"\\u0000\\u001f\x7F\""},
        {"\n", "\"\\u000a\""},
        {"\xFF\xFE", "\"\xFF\xFE\""},  // no UTF-8 check
    };
    for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(Hex, LowerAndExactParseRoundTrip) {
    const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x7B};
    EXPECT_EQ(hex_lower(bytes, 4), "000aff7b");
    EXPECT_EQ(hex_lower(bytes, 0), "");
    EXPECT_EQ(parse_hex_exact("000aff7b", 4), std::vector<std::uint8_t>(bytes, bytes + 4));
    EXPECT_TRUE(parse_hex_exact("", 0).empty());
}

TEST(Hex, ParseExactRefusals) {
    struct Case {
        const char* text;
        std::size_t count;
        const char* error;
    } cases[] = {
        {"0A", 1, "Invalid hex field"},        {"0a0", 1, "Invalid hex field length"},
        {"0a", 2, "Invalid hex field length"}, {"zz", 1, "Invalid hex field"},  // length is fine, digits are not
        {"0g", 1, "Invalid hex field"},        {"ZZZ", 1, "Invalid hex field length"},  // length checked before digits
    };
    for (const auto& c : cases) {
        try {
            parse_hex_exact(c.text, c.count);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
    EXPECT_EQ(parse_hex_exact("0a", 1), std::vector<std::uint8_t>{0x0A});
}

TEST(Hex, UpperGroupedComparisonCode) {
    remote::Bytes32 value{};
    value[0] = 0xAB;
    const std::string grouped = hex_upper_grouped(value, true);
    ASSERT_EQ(grouped.size(), 71u);
    EXPECT_EQ(grouped.substr(0, 2), "AB");
    EXPECT_EQ(std::count(grouped.begin(), grouped.end(), ' '), 7);
    EXPECT_NE(grouped.front(), ' ');
    EXPECT_NE(grouped.back(), ' ');
    EXPECT_EQ(grouped.substr(0, 18), "AB000000 00000000 ");
    const std::string plain = hex_upper_grouped(value, false);
    EXPECT_EQ(plain.size(), 64u);
    EXPECT_EQ(plain.find(' '), std::string::npos);
}

TEST(Random, DistinctValues) { EXPECT_NE(remote::random_32_bytes(), remote::random_32_bytes()); }

TEST(Errors, FailureTexts) {
    try {
        remote::throw_win32_failure(5, "Arm high-resolution waitable timer");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Arm high-resolution waitable timer failed (Win32 5)");
    }
    try {
        remote::throw_win32_failure(0x80070005u, "Open");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Open failed (Win32 2147942405)");
    }
    try {
        remote::throw_wsa_failure("connect", 111);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "connect failed (errno 111)");
    }
}

TEST(Errors, ErrnoMapsToStatusNumbers) {
    EXPECT_EQ(remote::win32_status_from_errno(0), 0u);
    EXPECT_EQ(remote::win32_status_from_errno(EACCES), 5u);
    EXPECT_EQ(remote::win32_status_from_errno(EINVAL), 87u);
    EXPECT_EQ(remote::win32_status_from_errno(ETIMEDOUT), 1460u);
    EXPECT_EQ(remote::win32_status_from_errno(ECANCELED), 995u);
    EXPECT_EQ(remote::win32_status_from_errno(EPIPE), 109u);
    EXPECT_EQ(remote::win32_status_from_errno(ENOEXEC), 193u);
    EXPECT_EQ(remote::win32_status_from_errno(EXDEV), 1359u);
}

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string text;
        std::ptrdiff_t scalars;  // -1: malformed
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80", 1},
        {"\xF4\x8F\xBF\xBF", 1},   // U+10FFFF
        {"\xF4\x90\x80\x80", -1},  // above U+10FFFF
        {"\xC0\xAF", -1},          // overlong '/'
        {"\xE0\x80\xAF", -1},      // overlong
        {"\xF0\x80\x80\xAF", -1},  // overlong
        {"\xED\xA0\x80", -1},      // surrogate D800
        {"\xED\x9F\xBF", 1},       // U+D7FF
        {"\x80", -1},              // lone continuation
        {"\xC3", -1},              // truncated
        {"\xE2\x82", -1},
        {"\xE2\x28\xA1", -1},  // bad continuation
        {"\xFF", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote::utf8_scalar_count(c.text), c.scalars) << testing::PrintToString(c.text);
}

}  // namespace

TEST(Base64, KnownVectorsBothAlphabets) {
    struct Case {
        std::string in;
        bool url_safe;
        bool pad;
        std::string out;
    };
    const Case cases[] = {
        {"", true, true, ""},
        {"f", false, true, "Zg=="},
        {"fo", false, true, "Zm8="},
        {"foo", false, true, "Zm9v"},
        {"foob", true, false, "Zm9vYg"},
        {"fooba", true, false, "Zm9vYmE"},
        {std::string("\xfb\xff\xfe", 3), true, false, "-__-"},
        {std::string("\xfb\xff\xfe", 3), false, true, "+//+"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote::base64_encode(c.in, c.url_safe, c.pad), c.out) << c.out;
        if (c.url_safe) {
            EXPECT_EQ(remote::base64url_decode(c.out), c.in) << c.out;
        }
    }
}

TEST(Base64, UrlDecodeRoundTripAndRefusals) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t size = 0; size <= 7; ++size) {
        const std::string bytes = all.substr(250 - size, size);
        EXPECT_EQ(remote::base64url_decode(remote::base64_encode(bytes, true, true)), bytes);
    }
    EXPECT_EQ(remote::base64url_decode(remote::base64_encode(all, true, false)), all);
    for (const char* bad : {"Zm9v+", "Zm/v", "Z", "Zm9vY", "Zm 9v"}) {
        EXPECT_EQ(remote::base64url_decode(bad), std::nullopt) << bad;
    }
}

TEST(PercentCoding, EncodeDecodeAndForms) {
    EXPECT_EQ(remote::percent_encode("a-Z.0_~ /+%\xc3\xa9"), "a-Z.0_~%20%2F%2B%25%C3%A9");
    struct Case {
        std::string in;
        bool plus_is_blank;
        std::string out;
    };
    const Case cases[] = {
        {"a%20b+c", true, "a b c"}, {"a%20b+c", false, "a b+c"}, {"%4a%4A", false, "JJ"},
        {"%zz%4", false, "%zz%4"},  {"100%", true, "100%"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote::percent_decode(c.in, c.plus_is_blank), c.out) << c.in;
    }
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(remote::form_decode("a=1&&b&c=x+y%26z=&=v"), (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y&z="}, {"", "v"}}));
}
