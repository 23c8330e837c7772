#pragma once
// The bind transcript: one SHA-256 over everything both devices negotiated for
// a session. Its digest binds every control message and both device proofs.

#include <cstdint>
#include <span>
#include <string_view>

#include "remote/common/text.hpp"

namespace remote::lan {

inline constexpr std::string_view kTranscriptLabel = "ombrix.remote-session.transcript.4";
inline constexpr std::string_view kTranscriptMode = "ombrix.remote-session.webrtc-lan4";
static_assert(kTranscriptLabel.size() == 34);
static_assert(kTranscriptMode.size() == 33);

inline constexpr std::uint64_t kMaxSessionDescription = 131072;

struct TranscriptInputs {
    Bytes32 session_id{};
    Bytes32 host_nonce{};
    Bytes32 viewer_nonce{};
    Bytes32 host_fingerprint{};
    Bytes32 viewer_fingerprint{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 0;
    std::uint32_t profile_level_id = 0;
    std::span<const std::uint8_t> offer;
    std::span<const std::uint8_t> answer;
};

// The video-parameter bind rules: even sizes 48..2560, Constrained Baseline
// profile-level ids at levels 3.1, 4.0, 5.1 and 5.2, and each level's
// macroblock, size and frame-rate limits.
bool video_parameters_allowed(std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
                              std::uint32_t profile_level_id) noexcept;

// The transcript digest. The caller has checked the bind rules.
Bytes32 compute_transcript(const TranscriptInputs& inputs) noexcept;

// The comparison code both users may compare: 8 groups of 8 upper-case digits.
inline std::string comparison_code(const Bytes32& digest) { return hex_upper_grouped(digest, true); }

}  // namespace remote::lan
