#pragma once
// "ZWP5": the session control message that carries a device's thumbnail to
// its peer once the session is active.
//
//   offset 0  4 bytes  "ZWP5"
//   offset 4  4 bytes  00 00 00 01
//   offset 8  0 or 48054 bytes: the sender's DeviceThumbnail, nothing when
//             the sender shares no image

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace remote::identity {

inline constexpr std::array<std::uint8_t, 8> kWallpaperMessageHeader = {'Z', 'W', 'P', '5', 0, 0, 0, 1};

// std::invalid_argument text of the encoder.
inline constexpr std::string_view kInvalidWallpaperBitmapText = "Invalid wallpaper bitmap";
// std::runtime_error texts of the decoder, checked in this order.
inline constexpr std::string_view kWallpaperOutsideSessionText = "Wallpaper outside approved session or duplicate";
inline constexpr std::string_view kWallpaperHeaderText = "Invalid wallpaper message header";
inline constexpr std::string_view kWallpaperPixelsText = "Invalid wallpaper message pixels";

// The message for `thumbnail` (empty: no image).
std::vector<std::uint8_t> encode_wallpaper_message(std::span<const std::uint8_t> thumbnail);

// The peer's thumbnail, or empty when the peer shares none. Accepted only in
// an active, authenticated session that has not received one yet.
std::vector<std::uint8_t> decode_wallpaper_message(std::span<const std::uint8_t> message,
                                                   bool session_active_and_authenticated, bool already_received);

}  // namespace remote::identity
