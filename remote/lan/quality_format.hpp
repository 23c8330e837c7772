#pragma once
// The negotiated video format of a quality change, its computation from the
// source size and its limits, the source-rate SDP attribute, the wrap-aware
// RTP timestamp order and the little-endian u32 writer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace remote::lan {

inline constexpr std::size_t kMaxQualitySequenceHeader = 4096;
inline constexpr std::uint32_t kMaxQualityBitrate = 32'000'000;

struct QualityFormat {
    std::uint32_t height_choice = 0;  // 720, 1080 or 1440
    std::uint32_t monitor = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;                  // bit/s
    std::vector<std::uint8_t> sequence_header;  // Annex B SPS and PPS
    std::uint32_t profile_level = 0;            // profile_idc << 16 | constraints << 8 | level_idc

    bool operator==(const QualityFormat&) const = default;
};

// 720, 1080 or 1440.
bool valid_height_choice(std::uint32_t choice) noexcept;
// 30, 60, 90, 120 or 144.
bool valid_quality_fps(std::uint32_t fps) noexcept;

// The size that fits the source into the choice's box (either orientation,
// scaled up or down, even), and the bitrate for the choice at `fps`; monitor
// 0, no sequence header, profile-level 0. Throws std::invalid_argument
// "Unsupported video quality choice" or "Empty source dimensions".
QualityFormat compute_quality_format(std::uint32_t source_width, std::uint32_t source_height,
                                     std::uint32_t height_choice, std::uint32_t fps);

// Checks `format` against the stream's negotiated profile-level. Throws
// std::invalid_argument "Unsupported video quality choice", "Video
// configuration exceeds quality limits", "Frame rate exceeds negotiated H.264
// processing level" or "Replacement encoder exceeds negotiated H.264
// profile/level".
void validate_quality_format(const QualityFormat& format, std::uint32_t negotiated_profile_level);

// "a=x-zerav-source-fps:<rate>\r\n". Throws std::invalid_argument "Invalid
// source rate capability" for a rate other than 30, 60, 90, 120 or 144.
std::string format_source_fps_attribute(std::uint32_t fps);

// The source rate an SDP announces; 60 when it announces none. Throws
// std::invalid_argument "Malformed source rate capability", "Invalid source
// rate capability" or "Duplicate source rate capability".
std::uint32_t parse_source_fps_attribute(std::string_view sdp);

// Whether RTP timestamp `a` comes before `b`, across the 32-bit wrap.
constexpr bool rtp_timestamp_before(std::uint32_t a, std::uint32_t b) noexcept {
    return a != b && std::int32_t(a - b) < 0;
}

}  // namespace remote::lan
