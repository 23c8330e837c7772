#include "remote/identity/wallpaper_message.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "remote/identity/device_image.hpp"

namespace remote::identity {

std::vector<std::uint8_t> encode_wallpaper_message(std::span<const std::uint8_t> thumbnail) {
    if (!thumbnail.empty() && !is_device_thumbnail(thumbnail))
        throw std::invalid_argument(std::string(kInvalidWallpaperBitmapText));
    std::vector<std::uint8_t> message(kWallpaperMessageHeader.size() + thumbnail.size());
    std::copy(kWallpaperMessageHeader.begin(), kWallpaperMessageHeader.end(), message.begin());
    std::copy(thumbnail.begin(), thumbnail.end(), message.begin() + kWallpaperMessageHeader.size());
    return message;
}

std::vector<std::uint8_t> decode_wallpaper_message(std::span<const std::uint8_t> message,
                                                   bool session_active_and_authenticated, bool already_received) {
    if (!session_active_and_authenticated || already_received)
        throw std::runtime_error(std::string(kWallpaperOutsideSessionText));
    if (message.size() < kWallpaperMessageHeader.size() ||
        !std::equal(kWallpaperMessageHeader.begin(), kWallpaperMessageHeader.end(), message.begin()))
        throw std::runtime_error(std::string(kWallpaperHeaderText));
    const auto pixels = message.subspan(kWallpaperMessageHeader.size());
    if (pixels.empty()) return {};
    if (!is_device_thumbnail(pixels)) throw std::runtime_error(std::string(kWallpaperPixelsText));
    return {pixels.begin(), pixels.end()};
}

}  // namespace remote::identity
