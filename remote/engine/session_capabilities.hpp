#pragma once
// Optional session features, agreed inside the session descriptions: the host
// appends one "a=x-zerav-…" line per feature to its offer, the viewer echoes
// the ones it shares, and a feature is on only when both descriptions carry
// its line. Both descriptions are bound into the transcript, so the agreed
// set can't change afterwards. Also the "ZAS1" message (37 bytes: magic,
// binding, one byte 0/1) through which the host says whether it shares its
// system sound now.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::engine {

namespace capability_line {
inline constexpr std::string_view kAccess = "a=x-zerav-access:1\r\n";
inline constexpr std::string_view kQuality = "a=x-zerav-quality:1\r\n";
inline constexpr std::string_view kMonitors = "a=x-zerav-monitors:1\r\n";
inline constexpr std::string_view kAdaptive = "a=x-zerav-adaptive:1\r\n";
inline constexpr std::string_view kAudioPcm = "a=x-zerav-audio-pcm:1\r\n";
inline constexpr std::string_view kAudioOpus = "a=x-zerav-audio-opus:1\r\n";
inline constexpr std::string_view kHostRestore = "a=x-zerav-host-restore:1\r\n";
inline constexpr std::string_view kClipboard = "a=x-zerav-clipboard:1\r\n";
inline constexpr std::string_view kCursor = "a=x-zerav-cursor:1\r\n";
inline constexpr std::string_view kSystemKeys = "a=x-zerav-system-keys:1\r\n";
inline constexpr std::string_view kUserActions = "a=x-zerav-user-actions:1\r\n";
}  // namespace capability_line

// What both descriptions agreed on.
struct SessionCapabilities {
    bool access = false;        // unattended access messages (ZRA1)
    bool quality = false;       // quality negotiation
    bool monitors = false;      // display list and monitor choice
    bool adaptive = false;      // network feedback and budget
    bool audio = false;         // system sound
    bool audio_opus = false;    // ... coded with Opus, else PCM
    bool host_restore = false;  // ZHR1
    bool clipboard = false;     // ZCL1
    bool cursor = false;        // ZCR1
    bool system_keys = false;   // ZKS1
    bool user_actions = false;  // ZAQ1/ZAR1
    bool operator==(const SessionCapabilities&) const = default;
};

// The host's twelve lines in their order, the source rate line with
// `source_max_fps` (30, 60, 90, 120 or 144; else std::invalid_argument
// "Invalid source rate capability").
std::string host_capability_lines(std::uint32_t source_max_fps);

// The lines the viewer appends to its answer: the access line when the offer
// holds it at a line start, then quality, adaptive, monitors, audio-pcm,
// audio-opus, host-restore, clipboard, cursor, system-keys and user-actions
// when the offer contains that whole line. Never the source rate line.
std::string viewer_capability_lines(std::string_view offer);

// The agreement of an offer and an answer; `offer_profile_level` is the
// offer's profile_idc << 16 | constraints << 8 | level_idc. Quality needs
// level 51 or 52; monitors need quality; user actions need system keys.
SessionCapabilities agree_capabilities(std::string_view offer, std::string_view answer,
                                       std::uint32_t offer_profile_level);

inline constexpr std::size_t kAudioAuthorizationSize = 37;
inline constexpr std::string_view kInvalidAudioAuthorizationText = "Invalid audio authorization";

std::vector<std::uint8_t> encode_audio_authorization(const Bytes32& binding, bool sharing);
// Exactly 37 bytes, the magic, this binding (compared first) and a last byte
// of 0 or 1; anything else throws std::runtime_error kInvalidAudioAuthorizationText.
bool decode_audio_authorization(std::span<const std::uint8_t> bytes, const Bytes32& binding);

}  // namespace remote::engine
