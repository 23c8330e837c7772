// test-labels: unit
#include "remote/identity/device_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/picture_test_support.hpp"
#include "testing/error_text.hpp"

namespace remote::identity {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace fs = std::filesystem;
using testing::read_all;
using testing::Rgb;
using testing::write_all;
using testing::write_picture;

// Pixel (x, y) of a thumbnail, y counted from the top of the picture.
Rgb pixel_at(const DeviceThumbnail& bitmap, int x, int y) {
    const std::size_t at =
        kThumbnailHeaderSize + static_cast<std::size_t>(99 - y) * kThumbnailStride + static_cast<std::size_t>(x) * 3;
    return Rgb{bitmap[at + 2], bitmap[at + 1], bitmap[at]};
}

TEST(ThumbnailCrop, GeometryTable) {
    struct Row {
        std::uint32_t w, h;
        std::optional<ThumbnailCrop> crop;  // nullopt: fails with `error`
        std::string_view error;
    };
    const Row rows[] = {
        {1920, 1080, ThumbnailCrop{96, 0, 1728, 1080}, {}},
        {1000, 1000, ThumbnailCrop{0, 187, 1000, 625}, {}},
        {160, 100, ThumbnailCrop{0, 0, 160, 100}, {}},
        {1000, 1, ThumbnailCrop{499, 0, 1, 1}, {}},
        {8000, 8000, ThumbnailCrop{0, 1500, 8000, 5000}, {}},
        {64000000, 1, ThumbnailCrop{31999999, 0, 1, 1}, {}},
        {1, 1000, std::nullopt, kUnsupportedAspectText},
        {1, 1, std::nullopt, kUnsupportedAspectText},
        {8001, 8000, std::nullopt, kDecodeBudgetText},
        {0, 100, std::nullopt, kDecodeBudgetText},
        {100, 0, std::nullopt, kDecodeBudgetText},
        {0xFFFFFFFF, 0xFFFFFFFF, std::nullopt, kDecodeBudgetText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
        if (row.crop) {
            EXPECT_EQ(thumbnail_crop(row.w, row.h), *row.crop);
        } else {
            EXPECT_EQ(test_support::error_of([&] { thumbnail_crop(row.w, row.h); }), row.error);
        }
    }
}

TEST(ThumbnailValidity, HeaderAndLength) {
    DeviceThumbnail good(kThumbnailSize, 0x77);
    std::copy(kThumbnailHeader.begin(), kThumbnailHeader.end(), good.begin());
    EXPECT_TRUE(is_device_thumbnail(good));
    EXPECT_FALSE(is_device_thumbnail({}));
    EXPECT_FALSE(is_device_thumbnail(std::span(good).first(kThumbnailSize - 1)));
    DeviceThumbnail longer = good;
    longer.push_back(0);
    EXPECT_FALSE(is_device_thumbnail(longer));
    for (std::size_t at : {0u, 2u, 22u, 25u, 28u, 53u}) {
        DeviceThumbnail bad = good;
        bad[at] ^= 0x01;
        EXPECT_FALSE(is_device_thumbnail(bad)) << at;
    }
}

class DecodeThumbnailTest : public testing::ScratchFolder {};

TEST_F(DecodeThumbnailTest, RedOverBlueGivesExactBitmapWithBlueRowFirst) {
    const fs::path picture = root() / "red-over-blue.png";
    write_picture(picture, 320, 200, "png", [](int, int y) { return y < 100 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}; });
    const DeviceThumbnail bitmap = decode_thumbnail(picture);
    ASSERT_EQ(bitmap.size(), 48054u);
    const std::uint8_t header[54] = {0x42, 0x4D, 0xB6, 0xBB, 0,    0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0, 0,    0,
                                     0xA0, 0,    0,    0,    0x64, 0, 0, 0, 1, 0, 0x18, 0, 0, 0, 0,    0, 0x80, 0xBB,
                                     0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0,    0, 0, 0, 0,    0, 0,    0};
    EXPECT_TRUE(std::equal(std::begin(header), std::end(header), bitmap.begin()));
    // The first stored row is the bottom one: blue, green, red = FF 00 00.
    for (std::size_t i = 0; i < kThumbnailStride; i += 3) {
        ASSERT_EQ(bitmap[54 + i], 0xFF) << i;
        ASSERT_EQ(bitmap[55 + i], 0x00) << i;
        ASSERT_EQ(bitmap[56 + i], 0x00) << i;
    }
    // The last stored row is the top one: red.
    const std::size_t last = 54 + 99 * kThumbnailStride;
    EXPECT_EQ(bitmap[last], 0x00);
    EXPECT_EQ(bitmap[last + 2], 0xFF);
    EXPECT_EQ(pixel_at(bitmap, 80, 49).r, 255);
    EXPECT_EQ(pixel_at(bitmap, 80, 50).b, 255);
}

TEST_F(DecodeThumbnailTest, CropAndAreaAverage) {
    // 1920 × 1080: the crop keeps x 96..1823. Columns left of the crop are
    // green (must vanish); inside, columns alternate black and white, so each
    // thumbnail pixel (10.8 source columns wide) averages to grey.
    const fs::path picture = root() / "wide.png";
    write_picture(picture, 1920, 1080, "png", [](int x, int) {
        if (x < 96 || x >= 1824) return Rgb{0, 255, 0};
        return (x % 2) ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    });
    const DeviceThumbnail bitmap = decode_thumbnail(picture);
    ASSERT_TRUE(is_device_thumbnail(bitmap));
    for (int x : {0, 1, 80, 158, 159}) {
        for (int y : {0, 50, 99}) {
            const Rgb c = pixel_at(bitmap, x, y);
            EXPECT_NEAR(c.r, 128, 13) << x << "," << y;
            EXPECT_EQ(c.r, c.g);
            EXPECT_EQ(c.g, c.b);
        }
    }
    // Exact halves: two columns per thumbnail pixel give 127.5, rounded up.
    const fs::path even = root() / "stripes.png";
    write_picture(even, 320, 200, "png", [](int x, int) { return (x % 2) ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; });
    const DeviceThumbnail grey = decode_thumbnail(even);
    for (int x = 0; x < 160; ++x) ASSERT_EQ(pixel_at(grey, x, 37).g, 128) << x;
}

TEST_F(DecodeThumbnailTest, FormatsTable) {
    struct Row {
        const char* name;
        const char* type;
        int w, h;
        bool alpha;
        int tolerance;
    };
    const Row rows[] = {
        {"a.jpg", "jpeg", 1280, 800, false, 3},
        {"b.png", "png", 1000, 1000, true, 0},
        {"c.bmp", "bmp", 16, 10, false, 0},
        {"d.tiff", "tiff", 333, 777, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path picture = root() / row.name;
        write_picture(
            picture, row.w, row.h, row.type,
            [](int, int) {
                return Rgb{200, 100, 50};
            },
            row.alpha);
        const DeviceThumbnail bitmap = decode_thumbnail(picture);
        ASSERT_TRUE(is_device_thumbnail(bitmap));
        for (int x : {0, 80, 159}) {
            const Rgb c = pixel_at(bitmap, x, 50);
            EXPECT_NEAR(c.r, 200, row.tolerance);
            EXPECT_NEAR(c.g, 100, row.tolerance);
            EXPECT_NEAR(c.b, 50, row.tolerance);
        }
    }
}

TEST_F(DecodeThumbnailTest, DecoderThatReadsEverythingBeforeReportingTheSize) {
    // The XPM reader decodes the whole picture before it announces its size.
    const fs::path xpm = root() / "a.xpm";
    std::string text = "/* XPM */\nstatic char *a[] = {\n\"32 20 1 1\",\n\"x c #C86432\",\n";
    for (int y = 0; y < 20; ++y) text += "\"" + std::string(32, 'x') + (y < 19 ? "\",\n" : "\"};\n");
    write_all(xpm, std::vector<std::uint8_t>(text.begin(), text.end()));
    const DeviceThumbnail bitmap = decode_thumbnail(xpm);
    const Rgb c = pixel_at(bitmap, 80, 50);
    EXPECT_EQ(c.r, 200);
    EXPECT_EQ(c.g, 100);
    EXPECT_EQ(c.b, 50);
}

TEST_F(DecodeThumbnailTest, BudgetsAreCheckedBeforeDecoding) {
    const fs::path png = root() / "small.png";
    const fs::path jpeg = root() / "small.jpg";
    write_picture(png, 16, 16, "png", [](int, int) { return Rgb{1, 2, 3}; });
    write_picture(jpeg, 16, 16, "jpeg", [](int, int) { return Rgb{1, 2, 3}; });
    // Headers claiming more pixels than the data holds: decoding would fail
    // differently, so the budget text shows that the header decided.
    const fs::path big_png = root() / "big.png";
    const fs::path big_jpeg = root() / "big.jpg";
    const fs::path tall_png = root() / "tall.png";
    write_all(big_png, testing::png_claiming(read_all(png), 8001, 8000));
    write_all(big_jpeg, testing::jpeg_claiming(read_all(jpeg), 8001, 8000));
    write_all(tall_png, testing::png_claiming(read_all(png), 1000, 64001));
    for (const fs::path& path : {big_png, big_jpeg, tall_png}) {
        SCOPED_TRACE(path.filename().string());
        EXPECT_THAT([&] { decode_thumbnail(path); }, ThrowsMessage<std::exception>(StrEq(kDecodeBudgetText)));
    }
    // A smaller budget is honoured from the header as well.
    EXPECT_THAT([&] { decode_thumbnail_bytes(read_all(png), 255); },
                ThrowsMessage<std::exception>(StrEq(kDecodeBudgetText)));
    EXPECT_TRUE(is_device_thumbnail(decode_thumbnail_bytes(read_all(png), 256)));
}

TEST_F(DecodeThumbnailTest, SourceSizeLimit) {
    const auto sized = [&](const char* name, off_t size) {
        const fs::path path = root() / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    };
    EXPECT_THAT([&] { decode_thumbnail(sized("over.png", 33554433)); },
                ThrowsMessage<std::exception>(StrEq(kSourceTooLargeText)));
    // Exactly 32 MiB passes the size check and fails as an unknown format.
    const std::string at_limit = test_support::error_of([&] { decode_thumbnail(sized("limit.png", 33554432)); });
    EXPECT_EQ(at_limit.rfind("Open wallpaper image (gdk-pixbuf ", 0), 0u) << at_limit;
}

TEST_F(DecodeThumbnailTest, UnreadablePictures) {
    const fs::path missing = root() / "missing.png";
    try {
        decode_thumbnail(missing);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("file_size"), std::string::npos) << e.what();
    }

    const fs::path text = root() / "text.png";
    write_all(text, {'h', 'e', 'l', 'l', 'o'});
    EXPECT_THAT([&] { decode_thumbnail(text); },
                ThrowsMessage<std::exception>(StartsWith("Open wallpaper image (gdk-pixbuf ")));

    // A PNG cut before its pixel data fails; one cut inside its pixel data
    // keeps the rows it holds, and the decoder fills the rows it lacks with
    // one colour of its own (never with stray memory).
    const fs::path full = root() / "full.png";
    write_picture(full, 320, 200, "png", [](int x, int y) {
        return Rgb{std::uint8_t(128 + (x * 7 + y * 13) % 127), std::uint8_t(128 + (x * y) % 127), 200};
    });
    const auto bytes = read_all(full);
    const fs::path cut = root() / "cut.png";
    write_all(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 33));  // signature and IHDR
    EXPECT_THAT([&] { decode_thumbnail(cut); },
                ThrowsMessage<std::exception>(StartsWith("Open wallpaper image (gdk-pixbuf ")));
    write_all(cut, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)));
    const DeviceThumbnail half = decode_thumbnail(cut);
    EXPECT_GE(pixel_at(half, 10, 0).b, 190);
    const Rgb fill = pixel_at(half, 0, 99);
    EXPECT_NE(fill.b, 200);
    for (int x = 1; x < 160; ++x) {
        const Rgb c = pixel_at(half, x, 99);
        ASSERT_TRUE(c.r == fill.r && c.g == fill.g && c.b == fill.b) << x;
    }

    EXPECT_THAT([&] { decode_thumbnail(root()); }, ThrowsMessage<std::exception>(HasSubstr("file_size")));
}

class DeviceImageTest : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        profile_ = root() / "profile";
        fs::create_directories(profile_);
    }
    const fs::path& profile() const { return profile_; }

private:
    fs::path profile_;
};

TEST_F(DeviceImageTest, SetLoadClear) {
    EXPECT_EQ(device_image_path(profile()), profile() / "device-image.bmp");
    const fs::path picture = root() / "me.jpg";
    write_picture(picture, 800, 500, "jpeg", [](int, int) { return Rgb{10, 20, 240}; });
    set_device_image(profile(), picture);
    const auto stored = read_all(device_image_path(profile()));
    EXPECT_TRUE(is_device_thumbnail(stored));
    EXPECT_EQ(testing::mode_of(device_image_path(profile())), 0600u);
    EXPECT_EQ(load_device_image(profile()), stored);
    EXPECT_EQ(testing::folder_entries(profile()).size(), 1u);  // no temporary file left

    // A second picture replaces the first.
    const fs::path other = root() / "other.png";
    write_picture(other, 16, 10, "png", [](int, int) { return Rgb{0, 0, 0}; });
    set_device_image(profile(), other);
    EXPECT_NE(load_device_image(profile()), stored);

    clear_device_image(profile());
    EXPECT_FALSE(fs::exists(device_image_path(profile())));
    clear_device_image(profile());  // missing: no error
}

TEST_F(DeviceImageTest, SavedImageChecks) {
    DeviceThumbnail good(kThumbnailSize, 0x33);
    std::copy(kThumbnailHeader.begin(), kThumbnailHeader.end(), good.begin());
    DeviceThumbnail short_file(good.begin(), good.end() - 1);
    DeviceThumbnail upside_down = good;
    upside_down[22] = 0x9C;  // height -100
    upside_down[23] = upside_down[24] = upside_down[25] = 0xFF;
    struct Row {
        const char* name;
        DeviceThumbnail bytes;
        std::string_view error;
    };
    const Row rows[] = {
        {"one byte short", short_file, kSavedImageSizeText},
        {"one byte long",
         [&] {
             auto b = good;
             b.push_back(0);
             return b;
         }(),
         kSavedImageSizeText},
        {"top-down", upside_down, kSavedImageText},
        {"valid", good, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_all(device_image_path(profile()), row.bytes);
        if (row.error.empty()) {
            EXPECT_EQ(load_device_image(profile()), row.bytes);
        } else {
            EXPECT_EQ(test_support::error_of([&] { load_device_image(profile()); }), row.error);
        }
    }
    // A folder where the file belongs fails on its size.
    fs::remove(device_image_path(profile()));
    fs::create_directories(device_image_path(profile()) / "inside");
    EXPECT_THAT([&] { load_device_image(profile()); }, ThrowsMessage<std::exception>(HasSubstr("file_size")));
    EXPECT_THAT([&] { clear_device_image(profile()); }, ThrowsMessage<std::exception>(HasSubstr("remove")));
}

TEST_F(DeviceImageTest, SaveFailures) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    // No folder to hold the temporary file.
    EXPECT_THAT([&] { save_thumbnail_file(root() / "absent" / "x.bmp", bytes); },
                ThrowsMessage<std::exception>(StrEq(kSaveThumbnailText)));
    // A non-empty folder in the target's place cannot be replaced.
    const fs::path target = root() / "taken.bmp";
    fs::create_directories(target / "inside");
    EXPECT_THAT([&] { save_thumbnail_file(target, bytes); },
                ThrowsMessage<std::exception>(StrEq("Publish device thumbnail failed (errno 21)")));
    for (const auto& name : testing::folder_entries(root()))
        EXPECT_EQ(name.string().find(".tmp"), std::string::npos) << name;  // temporary files are removed
}

}  // namespace
}  // namespace remote::identity
