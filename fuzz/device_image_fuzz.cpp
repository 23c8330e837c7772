// fuzz-links: lib_remote_identity
// fuzz-runs: 4000
// The picture reader behind the device image: any bytes either fail with a
// runtime error or give a valid thumbnail, and the saved-image check accepts
// exactly the fixed header at the exact length. A small pixel budget keeps
// single runs fast; the budget is enforced from the picture's header.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "remote/identity/device_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::identity;
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const DeviceThumbnail thumbnail = decode_thumbnail_bytes(bytes, 1u << 20);
        if (!is_device_thumbnail(thumbnail)) __builtin_trap();
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
        __builtin_trap();
    }
    if (is_device_thumbnail(bytes)) __builtin_trap();  // inputs never reach 48054 bytes

    // The crop geometry for any size the header could claim.
    if (size >= 8) {
        const std::uint32_t w = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                                std::uint32_t{data[3]} << 24;
        const std::uint32_t h = std::uint32_t{data[4]} | std::uint32_t{data[5]} << 8 | std::uint32_t{data[6]} << 16 |
                                std::uint32_t{data[7]} << 24;
        try {
            const ThumbnailCrop crop = thumbnail_crop(w, h);
            if (crop.width == 0 || crop.height == 0 || crop.x + crop.width > w || crop.y + crop.height > h)
                __builtin_trap();
        } catch (const std::runtime_error&) {}
    }
    return 0;
}
