// test-labels: unit
#include "remote/identity/wallpaper_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "remote/identity/device_image.hpp"

namespace remote::identity {
namespace {

DeviceThumbnail thumbnail(std::uint8_t fill) {
    DeviceThumbnail bytes(kThumbnailSize, fill);
    std::copy(kThumbnailHeader.begin(), kThumbnailHeader.end(), bytes.begin());
    return bytes;
}

TEST(WallpaperMessage, EncodeOrderAndEmpty) {
    const auto image = thumbnail(0x5A);
    const auto message = encode_wallpaper_message(image);
    ASSERT_EQ(message.size(), 8u + 48054u);
    const std::vector<std::uint8_t> head = {'Z', 'W', 'P', '5', 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), message.begin()));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), message.begin() + 8));
    EXPECT_EQ(encode_wallpaper_message({}), head);

    EXPECT_EQ(decode_wallpaper_message(message, true, false), image);
    EXPECT_TRUE(decode_wallpaper_message(head, true, false).empty());

    auto bad = image;
    bad[0] = 'X';
    try {
        encode_wallpaper_message(bad);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kInvalidWallpaperBitmapText);
    }
}

TEST(WallpaperMessage, DecodeTable) {
    const auto good = encode_wallpaper_message(thumbnail(1));
    const auto with = [&](std::size_t at, std::uint8_t value) {
        auto m = good;
        m[at] = value;
        return m;
    };
    auto longer = good;
    longer.push_back(0);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> message;
        bool active;
        bool received;
        std::string_view error;
    };
    const Row rows[] = {
        {"not active", good, false, false, kWallpaperOutsideSessionText},
        {"duplicate", good, true, true, kWallpaperOutsideSessionText},
        {"duplicate of a broken one", {1, 2}, true, true, kWallpaperOutsideSessionText},
        {"empty", {}, true, false, kWallpaperHeaderText},
        {"seven bytes", {'Z', 'W', 'P', '5', 0, 0, 0}, true, false, kWallpaperHeaderText},
        {"wrong magic", with(3, '4'), true, false, kWallpaperHeaderText},
        {"wrong version", with(7, 2), true, false, kWallpaperHeaderText},
        {"version byte order", with(4, 1), true, false, kWallpaperHeaderText},
        {"one pixel byte", std::vector<std::uint8_t>(good.begin(), good.begin() + 9), true, false, kWallpaperPixelsText},
        {"one byte short", std::vector<std::uint8_t>(good.begin(), good.end() - 1), true, false, kWallpaperPixelsText},
        {"one byte long", longer, true, false, kWallpaperPixelsText},
        {"top-down bitmap", with(8 + 25, 0xFF), true, false, kWallpaperPixelsText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            decode_wallpaper_message(row.message, row.active, row.received);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
}

}  // namespace
}  // namespace remote::identity
