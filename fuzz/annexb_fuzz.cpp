// fuzz-links: lib_remote_media
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "remote/media/annexb_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto info = remote::media::scan_annexb(std::span(data, size));
        if (info.profile_level && !info.has_sps) __builtin_trap();
    } catch (const std::invalid_argument&) {}
    return 0;
}
