// test-labels: unit
#include "remote/identity/device_code.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "remote/identity/identity_test_support.hpp"

namespace remote::identity {
namespace {

using testing::key_48765;
using testing::key_50170;
using testing::key_generator;

// Independently computed: Base32 of SHA-256(X||Y)[0..15], and the numeric code.
TEST(DeviceCode, KnownKeys) {
    struct Case {
        PublicKey key;
        const char* code;
        const char* numeric;
    } cases[] = {
        {key_48765(), "HFV7IJWDKBRQM73WUE33WWA2HY", "352436973"},
        {key_50170(), "WX2N53PDAT4RZDYM4TEHCBW7AA", "352436973"},
        {key_generator(), "3B25W7PPEMRDNLWHHDDLBOZ6QA", "426531025"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(device_code(c.key), c.code);
        EXPECT_EQ(numeric_code(c.code), c.numeric);
    }
}

TEST(DeviceCode, NormalisationTable) {
    struct Case {
        std::string in;
        std::string out;  // empty: refused with `error`
        std::string_view error;
    } cases[] = {
        {"HFV7IJWDKBRQM73WUE33WWA2HY", "HFV7IJWDKBRQM73WUE33WWA2HY", {}},
        {"hfv7-ijwd kbrq-m73w ue33-wwa2-hy", "HFV7IJWDKBRQM73WUE33WWA2HY", {}},
        {" - HFV7IJWDKBRQM73WUE33WWA2Hy- ", "HFV7IJWDKBRQM73WUE33WWA2HY", {}},
        // last character index 0, 4, 8, 16 carries zero padding bits
        {"AAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAA", {}},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAE", "AAAAAAAAAAAAAAAAAAAAAAAAAE", {}},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAI", "AAAAAAAAAAAAAAAAAAAAAAAAAI", {}},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAQ", "AAAAAAAAAAAAAAAAAAAAAAAAAQ", {}},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAB", "", kBadCodeLengthText},
        {"AAAAAAAAAAAAAAAAAAAAAAAAA7", "", kBadCodeLengthText},
        {"AAAAAAAAAAAAAAAAAAAAAAAAA", "", kBadCodeLengthText},
        {"", "", kBadCodeLengthText},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAA", "", kBadCodeCharactersText},
        {"AAAAAAAAAAAAAAAAAAAAAAAAA0", "", kBadCodeCharactersText},
        {"AAAAAAAAAAAAAAAAAAAAAAAAA1", "", kBadCodeCharactersText},
        {"AAAAAAAAAAAAAAAAAAAAAAAAA8", "", kBadCodeCharactersText},
        {"AAAAAAAAAAAAAAAAAAAAAAAA9A", "", kBadCodeCharactersText},
        {"AAAAAAAAAAAAAAAAAAAAAAAA=A", "", kBadCodeCharactersText},
        {"AAAAAAAAAAAA_AAAAAAAAAAAAA", "", kBadCodeCharactersText},
        {std::string("AAAAAAAAAAAA\0AAAAAAAAAAAAA", 26), "", kBadCodeCharactersText},
        {"AAAAAAAAAAAA\xC3\xA9" "AAAAAAAAAAAA", "", kBadCodeCharactersText},
    };
    for (const Case& c : cases) {
        if (!c.out.empty()) {
            EXPECT_EQ(normalize_device_code(c.in), c.out) << c.in;
            continue;
        }
        try {
            normalize_device_code(c.in);
            ADD_FAILURE() << "accepted " << c.in;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error) << c.in;
        }
    }
}

TEST(DeviceCode, EnteredCodeTable) {
    struct Case {
        std::string in;
        std::string out;  // empty: refused with `error`
        std::string_view error;
    } cases[] = {
        {"352436973", "352436973", {}},
        {"352-436 973", "352436973", {}},
        {" 3-5-2-4-3-6-9-7-3 ", "352436973", {}},
        {"hfv7 ijwd kbrq m73w ue33 wwa2 hy", "HFV7IJWDKBRQM73WUE33WWA2HY", {}},
        // nine digits starting with 0 are no numeric code and no device code
        {"052436973", "", kBadCodeCharactersText},
        {"35243697", "", kBadCodeCharactersText},
        {"3524369731", "", kBadCodeCharactersText},
        {"35243697a", "", kBadCodeCharactersText},
        {"", "", kBadCodeLengthText},
    };
    for (const Case& c : cases) {
        if (!c.out.empty()) {
            EXPECT_EQ(normalize_entered_code(c.in), c.out) << c.in;
            continue;
        }
        try {
            normalize_entered_code(c.in);
            ADD_FAILURE() << "accepted " << c.in;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error) << c.in;
        }
    }
}

TEST(DeviceCode, NumericCodeAlwaysHasNineDigitsWithoutLeadingZero) {
    // Walk many device codes (one per key byte pattern) through the numeric code.
    PublicKey key = key_generator();
    for (int i = 0; i < 2000; ++i) {
        key[0] = static_cast<std::uint8_t>(i);
        key[1] = static_cast<std::uint8_t>(i >> 8);
        const std::string numeric = numeric_code(device_code(key));
        ASSERT_EQ(numeric.size(), 9u);
        ASSERT_GE(numeric[0], '1');
        ASSERT_EQ(normalize_entered_code(numeric), numeric);
    }
}

TEST(DeviceCode, CodeMatchesTable) {
    struct Case {
        PublicKey key;
        const char* entered;
        bool matches;
    } cases[] = {
        {key_48765(), "HFV7IJWDKBRQM73WUE33WWA2HY", true},
        {key_48765(), "hfv7ijwdkbrqm73wue33wwa2hy", true},
        {key_48765(), "HFV7-IJWD KBRQ-M73W-UE33-WWA2-HY", true},
        {key_48765(), "352 436 973", true},
        {key_50170(), "352436973", true},  // shared numeric code
        {key_48765(), "WX2N53PDAT4RZDYM4TEHCBW7AA", false},
        {key_generator(), "352436973", false},
        {key_generator(), "426-531-025", true},
    };
    for (const Case& c : cases) EXPECT_EQ(code_matches(c.key, c.entered), c.matches) << c.entered;
    EXPECT_THROW(code_matches(key_48765(), "not a code"), std::invalid_argument);
}

}  // namespace
}  // namespace remote::identity
