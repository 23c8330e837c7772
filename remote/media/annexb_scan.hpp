#pragma once
// Strict check of one H.264 access unit in Annex B form (start-code framed NAL
// units) that reports what callers need without parsing the bitstream.

#include <cstdint>
#include <optional>
#include <span>

namespace remote::media {

struct AnnexBInfo {
    bool has_sps = false;  // a NAL unit of type 7
    bool has_pps = false;  // a NAL unit of type 8
    bool idr = false;      // a NAL unit of type 5; "keyframe" in the media code
    // profile_idc << 16 | constraint flags << 8 | level_idc of the SPS.
    std::optional<std::uint32_t> profile_level;
};

// Throws std::invalid_argument for every malformed unit:
//   "H.264 access unit is not Annex B with start codes"
//   "H.264 Annex B contains an empty NAL unit"
//   "H.264 SPS is too short for profile/level metadata"
//   "H.264 access unit has conflicting SPS profile/level"
// Reads the bytes only.
AnnexBInfo scan_annexb(std::span<const std::uint8_t> unit);

}  // namespace remote::media
