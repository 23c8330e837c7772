#include "remote/engine/session_capabilities.hpp"

#include <algorithm>
#include <stdexcept>

#include "remote/audio/audio_packet.hpp"
#include "remote/common/bytes.hpp"
#include "remote/identity/unattended_access_messages.hpp"
#include "remote/lan/quality_format.hpp"

namespace remote::engine {

namespace {

constexpr std::string_view kAudioAuthorizationMagic = "ZAS1";

bool carries(std::string_view sdp, std::string_view line) { return sdp.find(line) != std::string_view::npos; }

// The lines the viewer echoes by plain search, in the answer's order.
constexpr std::string_view kEchoed[] = {
    capability_line::kQuality,     capability_line::kAdaptive,  capability_line::kMonitors,
    capability_line::kAudioPcm,    capability_line::kAudioOpus, capability_line::kHostRestore,
    capability_line::kClipboard,   capability_line::kCursor,    capability_line::kSystemKeys,
    capability_line::kUserActions,
};

}  // namespace

std::string host_capability_lines(std::uint32_t source_max_fps) {
    std::string out;
    out += capability_line::kAccess;
    out += capability_line::kQuality;
    out += capability_line::kMonitors;
    out += capability_line::kAdaptive;
    out += lan::format_source_fps_attribute(source_max_fps);
    out += capability_line::kAudioPcm;
    out += capability_line::kAudioOpus;
    out += capability_line::kHostRestore;
    out += capability_line::kClipboard;
    out += capability_line::kCursor;
    out += capability_line::kSystemKeys;
    out += capability_line::kUserActions;
    return out;
}

std::string viewer_capability_lines(std::string_view offer) {
    std::string out;
    if (identity::offers_unattended_access(offer)) out += capability_line::kAccess;
    for (const std::string_view line : kEchoed) {
        if (carries(offer, line)) out += line;
    }
    return out;
}

SessionCapabilities agree_capabilities(std::string_view offer, std::string_view answer,
                                       std::uint32_t offer_profile_level) {
    const auto both = [&](std::string_view line) { return carries(offer, line) && carries(answer, line); };
    const std::uint32_t level = offer_profile_level & 0xFF;
    SessionCapabilities c;
    c.quality = both(capability_line::kQuality) && (level == 51 || level == 52);
    c.adaptive = both(capability_line::kAdaptive);
    c.monitors = c.quality && both(capability_line::kMonitors);
    c.access = identity::offers_unattended_access(offer) && identity::offers_unattended_access(answer);
    c.clipboard = both(capability_line::kClipboard);
    c.host_restore = both(capability_line::kHostRestore);
    c.audio = both(capability_line::kAudioPcm);
    c.audio_opus = audio::negotiate_audio_opus(offer, answer);
    c.system_keys = both(capability_line::kSystemKeys);
    c.user_actions = c.system_keys && both(capability_line::kUserActions);
    c.cursor = both(capability_line::kCursor);
    return c;
}

std::vector<std::uint8_t> encode_audio_authorization(const Bytes32& binding, bool sharing) {
    std::vector<std::uint8_t> out;
    ByteWriter writer(out);
    writer.text(kAudioAuthorizationMagic);
    writer.bytes(binding);
    writer.u8(sharing ? 1 : 0);
    return out;
}

bool decode_audio_authorization(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    ByteReader reader(bytes, kInvalidAudioAuthorizationText, ShortRead::runtime_error);
    if (bytes.size() != kAudioAuthorizationSize) reader.fail();
    const auto magic = reader.bytes(kAudioAuthorizationMagic.size());
    const auto bound = reader.bytes(binding.size());
    const std::uint8_t sharing = reader.u8();
    if (!std::equal(bound.begin(), bound.end(), binding.begin(), binding.end()) ||
        !std::equal(magic.begin(), magic.end(), kAudioAuthorizationMagic.begin(), kAudioAuthorizationMagic.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) ||
        sharing > 1) {
        reader.fail();
    }
    return sharing == 1;
}

}  // namespace remote::engine
