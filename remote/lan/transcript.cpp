#include "remote/lan/transcript.hpp"

#include "remote/lan/sha256.hpp"

namespace remote::lan {

bool video_parameters_allowed(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                              std::uint32_t profile_level_id) noexcept {
    if (width < 48 || width > 2560 || height < 48 || height > 2560) return false;
    if (width % 2 != 0 || height % 2 != 0) return false;
    if ((profile_level_id >> 24) != 0) return false;
    const std::uint32_t profile = (profile_level_id >> 16) & 0xFF;
    const std::uint32_t constraints = (profile_level_id >> 8) & 0xFF;
    const std::uint32_t level = profile_level_id & 0xFF;
    if (profile != 0x42 || (constraints != 0x40 && constraints != 0xC0)) return false;

    const std::uint64_t macroblocks = std::uint64_t((width + 15) / 16) * ((height + 15) / 16);
    switch (level) {
    case 0x1F:
        return macroblocks <= 3600 && width <= 1920 && height <= 1920 && frame_rate == 30;
    case 0x28:
        return macroblocks <= 8160 && width <= 1920 && height <= 1920 && frame_rate == 30;
    case 0x33:
        return macroblocks <= 14400 && (frame_rate == 30 || frame_rate == 60);
    case 0x34:
        return macroblocks <= 14400 &&
               (frame_rate == 30 || frame_rate == 60 || frame_rate == 90 || frame_rate == 120 || frame_rate == 144);
    default:
        return false;
    }
}

Bytes32 compute_transcript(const TranscriptInputs& in) noexcept {
    Sha256 hash;
    hash.update(kTranscriptLabel.data(), kTranscriptLabel.size());
    static constexpr std::uint8_t kVersion[3] = {0x00, 0x04, 0x00};
    hash.update(kVersion, sizeof kVersion);
    hash.update(kTranscriptMode.data(), kTranscriptMode.size());
    static constexpr std::uint8_t kRoles[3] = {0x00, 0x01, 0x02};
    hash.update(kRoles, sizeof kRoles);
    hash.update(in.session_id);
    hash.update(in.host_nonce);
    hash.update(in.viewer_nonce);
    hash.update(in.host_fingerprint);
    hash.update(in.viewer_fingerprint);
    hash.update_u32_le(in.width);
    hash.update_u32_le(in.height);
    hash.update_u32_le(in.frame_rate);
    hash.update_u32_le(in.profile_level_id);
    hash.update_u32_le(static_cast<std::uint32_t>(in.offer.size()));
    hash.update(in.offer);
    hash.update_u32_le(static_cast<std::uint32_t>(in.answer.size()));
    hash.update(in.answer);
    return hash.finish();
}

}  // namespace remote::lan
