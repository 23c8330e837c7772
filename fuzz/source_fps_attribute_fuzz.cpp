// fuzz-links: lib_remote_lan
// The peer's session description text through the source rate capability
// parser: an accepted rate is one the capability allows and reads back the
// same from the line this side would write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/lan/quality_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view sdp(reinterpret_cast<const char*>(data), size);
    std::uint32_t fps = 0;
    try {
        fps = remote::lan::parse_source_fps_attribute(sdp);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (fps != 30 && fps != 60 && fps != 90 && fps != 120 && fps != 144) std::abort();
    if (remote::lan::parse_source_fps_attribute(remote::lan::format_source_fps_attribute(fps)) != fps) std::abort();
    return 0;
}
