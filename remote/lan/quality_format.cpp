#include "remote/lan/quality_format.hpp"

#include <algorithm>
#include <stdexcept>

#include "remote/media/annexb_scan.hpp"

namespace remote::lan {

namespace {

constexpr std::string_view kSourceFpsPrefix = "a=x-zerav-source-fps:";
constexpr std::uint32_t kMaxMacroblocks = 14'400;

std::uint32_t base_bitrate(std::uint32_t choice) noexcept {
    switch (choice) {
    case 720: return 4'000'000;
    case 1080: return 8'000'000;
    default: return 16'000'000;
    }
}

void require_choice(std::uint32_t choice, std::uint32_t fps) {
    if (!valid_height_choice(choice) || !valid_quality_fps(fps)) {
        throw std::invalid_argument("Unsupported video quality choice");
    }
}

}  // namespace

bool valid_height_choice(std::uint32_t choice) noexcept {
    return choice == 720 || choice == 1080 || choice == 1440;
}

bool valid_quality_fps(std::uint32_t fps) noexcept {
    return fps == 30 || fps == 60 || fps == 90 || fps == 120 || fps == 144;
}

QualityFormat compute_quality_format(std::uint32_t source_width, std::uint32_t source_height,
                                     std::uint32_t height_choice, std::uint32_t fps) {
    require_choice(height_choice, fps);
    if (source_width == 0 || source_height == 0) throw std::invalid_argument("Empty source dimensions");
    const std::uint32_t long_side = 16 * height_choice / 9;
    const std::uint32_t short_side = height_choice;
    const bool landscape = source_width >= source_height;
    const double box_width = landscape ? long_side : short_side;
    const double box_height = landscape ? short_side : long_side;
    const double scale = std::min(box_width / double(source_width), box_height / double(source_height));

    QualityFormat format;
    format.height_choice = height_choice;
    format.fps = fps;
    format.width = std::uint32_t(scale * double(source_width)) & ~std::uint32_t{1};
    format.height = std::uint32_t(scale * double(source_height)) & ~std::uint32_t{1};
    const std::uint64_t bitrate = std::uint64_t(fps) * (base_bitrate(height_choice) / 30);
    format.bitrate = std::uint32_t(std::min<std::uint64_t>(bitrate, kMaxQualityBitrate));
    return format;
}

void validate_quality_format(const QualityFormat& format, std::uint32_t negotiated_profile_level) {
    require_choice(format.height_choice, format.fps);

    const std::uint32_t larger = std::max(format.width, format.height);
    const std::uint32_t smaller = std::min(format.width, format.height);
    const std::uint64_t macroblocks =
        std::uint64_t((format.width + 15) / 16) * std::uint64_t((format.height + 15) / 16);
    if (format.width < 48 || format.width > 2560 || format.height < 48 || format.height > 2560 ||
        larger > 16 * format.height_choice / 9 || smaller > format.height_choice || format.width % 2 != 0 ||
        format.height % 2 != 0 || macroblocks > kMaxMacroblocks || format.bitrate == 0 ||
        format.bitrate > kMaxQualityBitrate || format.sequence_header.size() > kMaxQualitySequenceHeader) {
        throw std::invalid_argument("Video configuration exceeds quality limits");
    }

    const std::uint32_t negotiated_level = negotiated_profile_level & 0xFF;
    const std::uint64_t processing_limit = negotiated_level < 52 ? 983'040 : 2'073'600;
    if (macroblocks * format.fps > processing_limit) {
        throw std::invalid_argument("Frame rate exceeds negotiated H.264 processing level");
    }

    remote::media::AnnexBInfo info;
    bool readable = true;
    try {
        info = remote::media::scan_annexb(format.sequence_header);
    } catch (const std::invalid_argument&) {
        readable = false;
    }
    if (!readable || !info.has_sps || !info.has_pps || !info.profile_level ||
        *info.profile_level != format.profile_level ||
        (format.profile_level >> 8) != (negotiated_profile_level >> 8) ||
        (format.profile_level & 0xFF) > negotiated_level) {
        throw std::invalid_argument("Replacement encoder exceeds negotiated H.264 profile/level");
    }
}

std::string format_source_fps_attribute(std::uint32_t fps) {
    if (!valid_quality_fps(fps)) throw std::invalid_argument("Invalid source rate capability");
    return std::string(kSourceFpsPrefix) + std::to_string(fps) + "\r\n";
}

std::uint32_t parse_source_fps_attribute(std::string_view sdp) {
    if (sdp.size() <= 20) return 60;
    const std::size_t at = sdp.find(kSourceFpsPrefix);
    if (at == std::string_view::npos) return 60;
    const bool line_start = at == 0 || (at >= 2 && sdp.substr(at - 2, 2) == "\r\n");
    const std::size_t value_at = at + kSourceFpsPrefix.size();
    const std::size_t end = sdp.find("\r\n", value_at);
    if (!line_start || end == std::string_view::npos) throw std::invalid_argument("Malformed source rate capability");

    const std::string_view digits = sdp.substr(value_at, end - value_at);
    if (digits.empty()) throw std::invalid_argument("Invalid source rate capability");
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') throw std::invalid_argument("Invalid source rate capability");
        const std::uint32_t digit = std::uint32_t(c - '0');
        if (value > (0xFFFF'FFFFu - digit) / 10) throw std::invalid_argument("Invalid source rate capability");
        value = value * 10 + digit;
    }
    if (!valid_quality_fps(value)) throw std::invalid_argument("Invalid source rate capability");

    if (sdp.find(kSourceFpsPrefix, value_at) != std::string_view::npos) {
        throw std::invalid_argument("Duplicate source rate capability");
    }
    return value;
}

}  // namespace remote::lan
