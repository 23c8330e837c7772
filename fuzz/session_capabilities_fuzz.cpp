// fuzz-links: lib_remote_engine
// Capability agreement over arbitrary offer and answer texts: the agreed set
// stays within what both descriptions carry, the viewer's echo never holds a
// line the offer lacks; and the "ZAS1" decoder over peer bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "remote/engine/session_capabilities.hpp"

namespace {

bool carries(std::string_view sdp, std::string_view line) { return sdp.find(line) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::engine;
    using remote::Bytes32;
    namespace line = capability_line;
    // Control bytes: the first chooses the test, the next four the profile-level.
    if (size < 5) return 0;
    const std::uint8_t mode = data[0];
    const std::uint32_t level =
        std::uint32_t(data[1]) << 24 | std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 8 | data[4];
    const std::string_view rest(reinterpret_cast<const char*>(data + 5), size - 5);

    if ((mode & 1) != 0) {
        Bytes32 binding{};
        binding.fill(0x61);
        std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
        if ((mode & 2) != 0 && bytes.size() == kAudioAuthorizationSize) {
            std::copy_n("ZAS1", 4, bytes.begin());
            std::copy(binding.begin(), binding.end(), bytes.begin() + 4);
        }
        try {
            const bool sharing = decode_audio_authorization(bytes, binding);
            if (encode_audio_authorization(binding, sharing) != bytes) __builtin_trap();
        } catch (const std::runtime_error&) {}
        return 0;
    }

    // Offer and answer split at the first NUL; with bit 1 the offer carries
    // the host's lines and the answer the viewer's echo of it.
    const std::size_t split = rest.find('\0');
    std::string offer(rest.substr(0, split));
    std::string answer(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));
    if ((mode & 2) != 0) {
        offer += host_capability_lines(60);
        answer += viewer_capability_lines(offer);
    }
    const std::string echo = viewer_capability_lines(offer);
    for (std::size_t at = 0; at < echo.size();) {
        const std::size_t end = echo.find("\r\n", at) + 2;
        if (!carries(offer, std::string_view(echo).substr(at, end - at))) __builtin_trap();
        at = end;
    }
    const SessionCapabilities c = agree_capabilities(offer, answer, level);
    const auto both = [&](std::string_view l) { return carries(offer, l) && carries(answer, l); };
    if ((c.quality && !both(line::kQuality)) || (c.monitors && (!c.quality || !both(line::kMonitors))) ||
        (c.adaptive && !both(line::kAdaptive)) || (c.access && !both(line::kAccess)) ||
        (c.audio && !both(line::kAudioPcm)) || (c.audio_opus && !both(line::kAudioOpus)) ||
        (c.host_restore && !both(line::kHostRestore)) || (c.clipboard && !both(line::kClipboard)) ||
        (c.cursor && !both(line::kCursor)) || (c.system_keys && !both(line::kSystemKeys)) ||
        (c.user_actions && (!c.system_keys || !both(line::kUserActions)))) {
        __builtin_trap();
    }
    const std::uint32_t level_idc = level & 0xFF;
    if (c.quality && level_idc != 51 && level_idc != 52) __builtin_trap();
    return 0;
}
