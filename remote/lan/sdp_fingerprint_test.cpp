// test-labels: unit
#include "remote/lan/sdp_fingerprint.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using namespace remote::lan;
using remote::Bytes32;

// "00:01:...:1f" in the given case.
std::string fingerprint_text(bool upper) {
    std::string out;
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        if (i) out += ':';
        out += digits[(i * 7) >> 4];
        out += digits[(i * 7) & 15];
    }
    return out;
}

Bytes32 expected_fingerprint() {
    Bytes32 out{};
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    return out;
}

const std::string kLower = "a=fingerprint:sha-256 " + fingerprint_text(false);
const std::string kUpper = "a=fingerprint:sha-256 " + fingerprint_text(true);

TEST(SdpFingerprint, AcceptedDescriptions) {
    const struct {
        const char* name;
        std::string sdp;
    } cases[] = {
        {"CRLF lines", "v=0\r\ns=-\r\n" + kLower + "\r\nm=application 9\r\n"},
        {"LF lines", "v=0\n" + kLower + "\n"},
        {"last line without end", "v=0\r\n" + kLower},
        {"upper-case hex", "v=0\r\n" + kUpper + "\r\n"},
        {"two identical lines", kLower + "\r\nm=video 9\r\n" + kLower + "\r\n"},
        {"same value in both cases", kUpper + "\r\n" + kLower + "\r\n"},
        {"other attributes alike", "a=fingerprints\r\na=fingerprint-x\r\n" + kLower + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_sdp_fingerprint(c.sdp), expected_fingerprint());
    }
}

TEST(SdpFingerprint, RefusedDescriptions) {
    std::string bad_separator = kLower;
    bad_separator[22 + 5] = '-';
    std::string bad_digit = kLower;
    bad_digit[22 + 4] = 'g';
    std::string conflicting = kLower;
    conflicting.back() = conflicting.back() == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string sdp;
        std::string_view text;
    } cases[] = {
        {"no fingerprint", "v=0\r\ns=-\r\n", kFingerprintMissingText},
        {"empty", "", kFingerprintMissingText},
        {"indented line is no attribute", " " + kLower, kFingerprintMissingText},
        {"SHA-1", "a=fingerprint:sha-1 AB:CD\r\n", kFingerprintNotSha256Text},
        {"upper-case hash name", "a=fingerprint:SHA-256 " + fingerprint_text(false), kFingerprintNotSha256Text},
        {"two blanks", "a=fingerprint:sha-256  " + fingerprint_text(false), kFingerprintLengthText},
        {"SHA-256 after a good line", kLower + "\r\na=fingerprint:sha-384 00\r\n", kFingerprintNotSha256Text},
        {"one pair short", kLower.substr(0, kLower.size() - 3), kFingerprintLengthText},
        {"trailing blank", kLower + " \r\n", kFingerprintLengthText},
        {"two carriage returns", kLower + "\r\r\n", kFingerprintLengthText},
        {"wrong separator", bad_separator, kFingerprintSeparatorText},
        {"not a hex digit", bad_digit, kFingerprintDigitText},
        {"different values", kLower + "\r\n" + conflicting + "\r\n", kFingerprintConflictText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_sdp_fingerprint(c.sdp);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), std::string(c.text));
        }
    }
}

}  // namespace
