// test-labels: unit
#include "remote/identity/wallpaper_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

#include "remote/identity/device_code.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/identity_test_support.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

DeviceThumbnail thumbnail(std::uint8_t fill) {
    DeviceThumbnail bytes(kThumbnailSize, fill);
    std::copy(kThumbnailHeader.begin(), kThumbnailHeader.end(), bytes.begin());
    return bytes;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& name : testing::folder_entries(folder)) out.insert(name.string());
    return out;
}

class WallpaperCacheTest : public testing::ScratchFolder {
protected:
    fs::path profile() const { return root() / "profile"; }
    const std::string a = device_code(testing::key_48765());
    const std::string b = device_code(testing::key_50170());
    const std::string g = device_code(testing::key_generator());
};

TEST_F(WallpaperCacheTest, StorePathRemove) {
    const WallpaperCache cache(profile());
    EXPECT_EQ(cache.folder(), profile() / "wallpaper");
    EXPECT_EQ(testing::mode_of(cache.folder()), 0700u);
    // Codes are normalised: lower case and dashes name the same file.
    std::string typed = lower(a);
    typed.insert(5, "-");
    EXPECT_EQ(cache.path(typed), profile() / "wallpaper" / (a + ".bmp"));
    EXPECT_THROW(cache.path("ABC"), std::invalid_argument);

    cache.store(typed, thumbnail(1));
    EXPECT_EQ(read_all(cache.path(a)), thumbnail(1));
    EXPECT_EQ(testing::mode_of(cache.path(a)), 0600u);
    cache.store(a, thumbnail(2));
    EXPECT_EQ(read_all(cache.path(a)), thumbnail(2));

    auto bad = thumbnail(3);
    bad[18] = 161;
    try {
        cache.store(a, bad);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kInvalidCachedWallpaperText);
    }
    EXPECT_THROW(cache.store(a, std::vector<std::uint8_t>(10, 0)), std::invalid_argument);
    EXPECT_EQ(read_all(cache.path(a)), thumbnail(2));

    // An empty thumbnail (the peer shares no image) removes the file; so does remove().
    cache.store(a, {});
    EXPECT_FALSE(fs::exists(cache.path(a)));
    cache.store(a, {});
    cache.store(b, thumbnail(4));
    cache.remove(b);
    cache.remove(b);
    EXPECT_TRUE(names_in(cache.folder()).empty());
}

TEST_F(WallpaperCacheTest, ConstructorFailsWhereAFileIsInTheWay) {
    fs::create_directories(profile());
    write_all(profile() / "wallpaper", {1});
    try {
        WallpaperCache cache(profile());
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
    }
}

TEST_F(WallpaperCacheTest, Prune) {
    const WallpaperCache cache(profile());
    const fs::path folder = cache.folder();
    cache.store(a, thumbnail(1));
    cache.store(b, thumbnail(2));
    cache.store(g, thumbnail(3));
    const std::string stray = lower(a) + ".bmp";               // lower-case copy beside the kept file
    const std::string capital_ext = b.substr(0, 26) + ".BMP";  // extension in capitals
    const std::string short_stem = "ABCDEFGH.bmp";
    const std::string long_stem = a + "A.bmp";
    const std::string no_code = std::string(26, '1') + ".bmp";  // 26 characters, no device code
    const std::string other = a + ".png";
    for (const auto& name : {stray, capital_ext, short_stem, long_stem, no_code, other}) write_all(folder / name, {7});
    fs::create_directories(folder / "sub" / (b + ".bmp"));

    cache.prune({a});
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{a + ".bmp", capital_ext, short_stem, long_stem, no_code, other, "sub"}));
    EXPECT_EQ(read_all(cache.path(a)), thumbnail(1));
    EXPECT_TRUE(fs::exists(folder / "sub" / (b + ".bmp")));  // sub-folders' contents are not walked

    // An empty keep list deletes every remaining device-code file.
    cache.prune({});
    EXPECT_EQ(names_in(folder), (std::set<std::string>{capital_ext, short_stem, long_stem, no_code, other, "sub"}));

    // A keep entry in lower case is not the code's file name: it does not keep it.
    cache.store(b, thumbnail(2));
    cache.prune({lower(b)});
    EXPECT_FALSE(fs::exists(cache.path(b)));
}

TEST_F(WallpaperCacheTest, PruneFailures) {
    const WallpaperCache cache(profile());
    // A non-empty folder with a device-code name cannot be removed.
    fs::create_directories(cache.folder() / (a + ".bmp") / "x");
    try {
        cache.prune({});
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("remove"), std::string::npos) << e.what();
    }
    fs::remove_all(cache.folder());
    try {
        cache.prune({});
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("directory_iterator::directory_iterator"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace remote::identity
