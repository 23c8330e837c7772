#pragma once
// The peers' device images: one DeviceThumbnail per peer in the profile's
// "wallpaper" folder, named "<device code>.bmp".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace remote::identity {

// std::invalid_argument text of WallpaperCache::store.
inline constexpr std::string_view kInvalidCachedWallpaperText = "Invalid cached wallpaper";

class WallpaperCache {
public:
    // Creates <profile>/wallpaper (0700); throws the folder creation's
    // std::filesystem::filesystem_error naming "create_directories".
    explicit WallpaperCache(const std::filesystem::path& profile);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // <folder>/<normalised code>.bmp; the device-code errors pass through.
    std::filesystem::path path(std::string_view code) const;

    // Empty bytes remove the peer's file; anything but a DeviceThumbnail is
    // refused with kInvalidCachedWallpaperText.
    void store(std::string_view code, std::span<const std::uint8_t> thumbnail) const;

    // Deletes the peer's file; a missing file is no error.
    void remove(std::string_view code) const;

    // Deletes every "<26 characters>.bmp" entry whose stem is a device code
    // not among `keep` (exact comparison). Other names stay, and so do
    // 26-character stems that are no valid device code. An entry is deleted
    // by its own name, so a stray lower-case name never takes the upper-case
    // file of a kept code with it.
    void prune(const std::vector<std::string>& keep) const;

private:
    std::filesystem::path folder_;
};

}  // namespace remote::identity
