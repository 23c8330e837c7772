#include "remote/identity/wallpaper_cache.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "remote/identity/device_code.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

void remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) throw fs::filesystem_error("remove", path, ec);
}

bool is_device_code(const std::string& stem) {
    try {
        (void)normalize_device_code(stem);
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace

WallpaperCache::WallpaperCache(const fs::path& profile) : folder_(profile / "wallpaper") {
    create_private_directories(folder_);
}

fs::path WallpaperCache::path(std::string_view code) const { return folder_ / (normalize_device_code(code) + ".bmp"); }

void WallpaperCache::store(std::string_view code, std::span<const std::uint8_t> thumbnail) const {
    if (thumbnail.empty()) {
        remove(code);
        return;
    }
    if (!is_device_thumbnail(thumbnail)) throw std::invalid_argument(std::string(kInvalidCachedWallpaperText));
    save_thumbnail_file(path(code), thumbnail);
}

void WallpaperCache::remove(std::string_view code) const { remove_file(path(code)); }

void WallpaperCache::prune(const std::vector<std::string>& keep) const {
    // Entries are collected first and deleted after the walk.
    std::vector<fs::path> doomed;
    std::error_code ec;
    fs::directory_iterator it(folder_, ec);
    if (ec) throw fs::filesystem_error("directory_iterator::directory_iterator", folder_, ec);
    while (it != fs::directory_iterator()) {
        const fs::path name = it->path().filename();
        if (name.extension().native() == ".bmp") {
            const std::string stem = name.stem().native();
            if (stem.size() == kDeviceCodeLength && std::find(keep.begin(), keep.end(), stem) == keep.end() &&
                is_device_code(stem))
                doomed.push_back(it->path());
        }
        it.increment(ec);
        if (ec) throw fs::filesystem_error("directory_iterator::operator++", folder_, ec);
    }
    for (const fs::path& entry : doomed) remove_file(entry);
}

}  // namespace remote::identity
