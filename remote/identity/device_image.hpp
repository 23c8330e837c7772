#pragma once
// The device image: a 160×100 thumbnail that a device shows its peers, made
// from a picture the user chose ("device-image.bmp" in the profile folder) or
// from the desktop wallpaper.
//
// DeviceThumbnail: a bottom-up 24-bit bitmap file of exactly 48054 bytes whose
// 54-byte header is fixed (kThumbnailHeader); 100 rows of 480 bytes follow,
// the bottom row first, each pixel blue, green, red. An empty byte string
// stands for "no image" wherever a thumbnail is passed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace remote::identity {

using DeviceThumbnail = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kThumbnailWidth = 160;
inline constexpr std::uint32_t kThumbnailHeight = 100;
inline constexpr std::size_t kThumbnailStride = kThumbnailWidth * 3;
inline constexpr std::size_t kThumbnailHeaderSize = 54;
inline constexpr std::size_t kThumbnailSize = kThumbnailHeaderSize + kThumbnailStride * kThumbnailHeight;  // 48054

// "BM", file size 48054, reserved 0, pixels at 54, info header 40 bytes,
// 160 × 100 (positive height: bottom-up), 1 plane, 24 bits, no compression,
// image size 48000, resolution and colour counts 0.
inline constexpr std::array<std::uint8_t, kThumbnailHeaderSize> kThumbnailHeader = {
    'B', 'M', 0xB6, 0xBB, 0x00, 0x00, 0, 0, 0, 0, 54, 0, 0, 0,  //
    40, 0, 0, 0, 160, 0, 0, 0, 100, 0, 0, 0, 1, 0, 24, 0,       //
    0, 0, 0, 0, 0x80, 0xBB, 0x00, 0x00,                         //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Budgets of a source picture: checked from the file size and the picture's
// header before any pixel is decoded.
inline constexpr std::uint64_t kMaxWallpaperSourceBytes = 33554432;  // 32 MiB
inline constexpr std::uint64_t kMaxWallpaperPixels = 64000000;

// Runtime-error texts.
inline constexpr std::string_view kSourceTooLargeText = "Wallpaper source exceeds 32 MiB";
inline constexpr std::string_view kDecodeBudgetText = "Wallpaper dimensions exceed the decode budget";
inline constexpr std::string_view kUnsupportedAspectText = "Wallpaper aspect ratio is unsupported";
inline constexpr std::string_view kSavedImageSizeText = "Invalid saved device image size";
inline constexpr std::string_view kSavedImageText = "Invalid saved device image";
inline constexpr std::string_view kSaveThumbnailText = "Save device thumbnail failed";
inline constexpr std::string_view kPublishThumbnailStep = "Publish device thumbnail";

// Step texts of the imaging failures ("<step> (gdk-pixbuf <code>: <message>)").
namespace image_step {
inline constexpr std::string_view kOpen = "Open wallpaper image";
inline constexpr std::string_view kFrame = "Read wallpaper frame";
inline constexpr std::string_view kDimensions = "Read wallpaper dimensions";
inline constexpr std::string_view kConvert = "Convert wallpaper pixels";
}  // namespace image_step

// True exactly when `bytes` is 48054 bytes long and opens with the fixed
// header; the pixels are not checked.
bool is_device_thumbnail(std::span<const std::uint8_t> bytes) noexcept;

// The centred 16:10 crop of a w × h picture: cw = min(h·160/100, w),
// ch = min(w·100/160, h) (integer division) at ((w − cw)/2, (h − ch)/2).
// Throws kDecodeBudgetText when w or h is 0 or w·h exceeds the pixel budget,
// kUnsupportedAspectText when cw or ch is 0.
struct ThumbnailCrop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ThumbnailCrop&, const ThumbnailCrop&) = default;
};
ThumbnailCrop thumbnail_crop(std::uint32_t width, std::uint32_t height);

// Area-averaging scale of the `crop` of a packed 8-bit RGB(A) picture
// (`channels` 3 or 4, alpha ignored) into the 48000 thumbnail pixel bytes,
// top row first, each pixel blue, green, red.
std::vector<std::uint8_t> scale_to_thumbnail_pixels(const std::uint8_t* pixels, std::size_t row_stride,
                                                    int channels, const ThumbnailCrop& crop);

// The thumbnail of a picture file: size budget, header budget, centred crop,
// area-averaging scale, bottom-up 24-bit bitmap. The file-size step throws
// std::filesystem::filesystem_error naming "file_size".
DeviceThumbnail decode_thumbnail(const std::filesystem::path& picture);

// The same for picture bytes already in memory (at most the source budget),
// with the pixel budget `max_pixels`.
DeviceThumbnail decode_thumbnail_bytes(std::span<const std::uint8_t> picture,
                                       std::uint64_t max_pixels = kMaxWallpaperPixels);

// Writes `bytes` to `path` through a flushed temporary file and publishes it,
// replacing an older file. Failures: kSaveThumbnailText, or
// "Publish device thumbnail failed (errno N)".
void save_thumbnail_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// <profile>/device-image.bmp
std::filesystem::path device_image_path(const std::filesystem::path& profile);

// The saved device image of the profile, else the desktop wallpaper's
// thumbnail (empty when there is none). An empty profile path skips the
// saved image.
DeviceThumbnail load_device_image(const std::filesystem::path& profile);

// Stores the thumbnail of `picture` as the profile's device image.
void set_device_image(const std::filesystem::path& profile, const std::filesystem::path& picture);

// Deletes the profile's device image; a missing file is no error.
void clear_device_image(const std::filesystem::path& profile);

}  // namespace remote::identity
