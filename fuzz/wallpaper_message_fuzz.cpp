// fuzz-links: lib_remote_identity
// fuzz-runs: 10000
// The "ZWP5" reader on peer bytes: an accepted message carries no image or
// one valid thumbnail and encodes back to the same bytes; outside an active
// session, or a second time, nothing is accepted.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "remote/identity/device_image.hpp"
#include "remote/identity/wallpaper_message.hpp"

namespace {

void check(std::span<const std::uint8_t> message) {
    using namespace remote::identity;
    try {
        (void)decode_wallpaper_message(message, false, false);
        __builtin_trap();
    } catch (const std::runtime_error&) {}
    try {
        (void)decode_wallpaper_message(message, true, true);
        __builtin_trap();
    } catch (const std::runtime_error&) {}
    try {
        const auto thumbnail = decode_wallpaper_message(message, true, false);
        if (!thumbnail.empty() && !is_device_thumbnail(thumbnail)) __builtin_trap();
        if (encode_wallpaper_message(thumbnail) != std::vector<std::uint8_t>(message.begin(), message.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::identity;
    check(std::span<const std::uint8_t>(data, size));

    // Full-size messages are longer than the fuzzer's inputs: the input's first
    // two bytes pick one byte of a thumbnail message to change (or a length
    // change), the rest fills the pixels.
    if (size < 3) return 0;
    std::vector<std::uint8_t> message(kWallpaperMessageHeader.begin(), kWallpaperMessageHeader.end());
    message.insert(message.end(), kThumbnailHeader.begin(), kThumbnailHeader.end());
    message.resize(8 + kThumbnailSize);
    for (std::size_t i = 8 + kThumbnailHeaderSize, k = 2; i < message.size(); ++i, k = k + 1 < size ? k + 1 : 2)
        message[i] = data[k];
    const std::size_t pick = (std::size_t{data[0]} << 8 | data[1]) % 80;
    if (pick < 62) {
        message[pick] ^= data[2] | 1;
    } else if (pick < 71) {
        message.resize(message.size() - (pick - 61));
    } else {
        message.resize(message.size() + (pick - 70), data[2]);
    }
    check(message);
    return 0;
}
