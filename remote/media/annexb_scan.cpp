#include "remote/media/annexb_scan.hpp"

#include <stdexcept>

namespace remote::media {
namespace {

// Length of the start code at `pos` (3 or 4), or 0 when there is none. Both
// forms need all their bytes inside the span; 00 00 01 wins where it matches.
std::size_t start_code_at(std::span<const std::uint8_t> s, std::size_t pos) {
    const std::size_t n = s.size();
    if (pos + 3 <= n && s[pos] == 0 && s[pos + 1] == 0 && s[pos + 2] == 1) return 3;
    if (pos + 4 <= n && s[pos] == 0 && s[pos + 1] == 0 && s[pos + 2] == 0 && s[pos + 3] == 1) return 4;
    return 0;
}

[[noreturn]] void fail(const char* text) { throw std::invalid_argument(text); }

}  // namespace

AnnexBInfo scan_annexb(std::span<const std::uint8_t> unit) {
    if (unit.size() < 3 || start_code_at(unit, 0) == 0) fail("H.264 access unit is not Annex B with start codes");
    AnnexBInfo info;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t begin = pos + start_code_at(unit, pos);
        if (begin >= unit.size()) fail("H.264 Annex B contains an empty NAL unit");
        // Every byte position is a candidate; a zero directly before 00 00 01
        // is found first as the four-byte form, so it never ends up in the unit.
        std::size_t end = begin;
        while (end < unit.size() && start_code_at(unit, end) == 0) ++end;
        if (end == begin) fail("H.264 Annex B contains an empty NAL unit");

        switch (unit[begin] & 0x1F) {
            case 5:
                info.idr = true;
                break;
            case 8:
                info.has_pps = true;
                break;
            case 7: {
                if (end - begin < 4) fail("H.264 SPS is too short for profile/level metadata");
                const std::uint32_t value = (std::uint32_t{unit[begin + 1]} << 16) |
                                            (std::uint32_t{unit[begin + 2]} << 8) | unit[begin + 3];
                if (info.profile_level && *info.profile_level != value)
                    fail("H.264 access unit has conflicting SPS profile/level");
                info.profile_level = value;
                info.has_sps = true;
                break;
            }
            default:
                break;
        }
        if (end == unit.size()) return info;
        pos = end;
    }
}

}  // namespace remote::media
