// test-labels: unit
#include "remote/media/annexb_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kNotAnnexB = "H.264 access unit is not Annex B with start codes";
const char* const kEmpty = "H.264 Annex B contains an empty NAL unit";
const char* const kShortSps = "H.264 SPS is too short for profile/level metadata";
const char* const kConflict = "H.264 access unit has conflicting SPS profile/level";

struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // null: scan succeeds with the flags below
    bool sps = false, pps = false, idr = false;
    std::optional<std::uint32_t> profile_level = std::nullopt;
};

TEST(AnnexBScan, Table) {
    const Case cases[] = {
        {"sps pps idr",
         {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88, 0x84},
         nullptr, true, true, true, 0x42C01F},
        {"non-idr slice only", {0, 0, 1, 0x41, 0x9A, 0x02}, nullptr},
        {"idr with nal_ref bits", {0, 0, 1, 0x25, 0x01}, nullptr, false, false, true},
        {"two equal sps", {0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0x11}, nullptr, true,
         false, false, 0x42C01F},
        {"sps without payload beyond level", {0, 0, 1, 0x67, 0x64, 0x00, 0x28}, nullptr, true, false, false,
         0x640028},
        {"emulation prevention kept in unit", {0, 0, 1, 0x67, 0x00, 0x00, 0x03, 0x01, 0, 0, 1, 0x68, 0x01}, nullptr,
         true, true, false, 0x000003},
        {"trailing zeros stay in unit", {0, 0, 1, 0x68, 0xCE, 0, 0}, nullptr, false, true, false},
        // 00 00 00 00 01: one zero stays in the SPS, one belongs to the start code.
        {"zeros before a start code", {0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 0, 1, 0x65, 0x01}, nullptr, true, false,
         true, 0x42C000},
        // The only zero before 00 00 01 is part of the four-byte start code, so the SPS is three bytes.
        {"zero before start code is not in the unit", {0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 1, 0x65}, kShortSps},
        {"conflicting sps", {0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 1, 0x67, 0x42, 0xC0, 0x28}, kConflict},
        {"start code alone", {0, 0, 1}, kEmpty},
        {"four-byte start code alone", {0, 0, 0, 1}, kEmpty},
        {"ends after a start code", {0, 0, 1, 0x65, 0x01, 0, 0, 1}, kEmpty},
        {"start code after start code", {0, 0, 1, 0, 0, 1, 0x65}, kEmpty},
        {"two bytes", {0, 0}, kNotAnnexB},
        {"empty", {}, kNotAnnexB},
        {"starts with 00 00 02", {0, 0, 2, 0x65}, kNotAnnexB},
        {"starts with 01", {1, 0x65, 0x00}, kNotAnnexB},
        {"three zeros without one", {0, 0, 0}, kNotAnnexB},
        {"short sps", {0, 0, 1, 0x67, 0x42, 0xC0}, kShortSps},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error) {
            try {
                scan_annexb(c.bytes);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        const AnnexBInfo info = scan_annexb(c.bytes);
        EXPECT_EQ(info.has_sps, c.sps);
        EXPECT_EQ(info.has_pps, c.pps);
        EXPECT_EQ(info.idr, c.idr);
        EXPECT_EQ(info.profile_level, c.profile_level);
    }
}

}  // namespace
}  // namespace remote::media
