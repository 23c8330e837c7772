// test-labels: unit
#include "remote/media/cpu_frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

CpuFrame solid_bgra(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    CpuFrame f{w, h, 55, {}};
    for (std::uint32_t i = 0; i < w * h; ++i) f.pixels.insert(f.pixels.end(), {b, g, r, 255});
    return f;
}

CpuFrame solid_nv12(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    CpuFrame f{w, h, 66, std::vector<std::uint8_t>(std::size_t{w} * h, y)};
    for (std::uint32_t i = 0; i < w * h / 4; ++i) f.pixels.insert(f.pixels.end(), {u, v});
    return f;
}

TEST(CpuConversions, Bt601FormulaTable) {
    const struct {
        const char* name;
        std::uint8_t b, g, r;  // BGRA input
        std::uint8_t y, u, v;  // its NV12
    } to_nv12[] = {
        {"black", 0, 0, 0, 16, 128, 128},
        {"white", 255, 255, 255, 235, 128, 128},
        {"red", 0, 0, 255, 82, 90, 240},
        // V' = ((-18 * 255 + 128) >> 8) + 128 needs the arithmetic shift: -4462 >> 8 is -18.
        {"blue", 255, 0, 0, 41, 240, 110},
    };
    for (const auto& c : to_nv12) {
        SCOPED_TRACE(c.name);
        const CpuFrame nv12 = bgra_to_nv12(solid_bgra(4, 2, c.b, c.g, c.r));
        EXPECT_EQ(nv12.time, 55);
        EXPECT_EQ(nv12.pixels, solid_nv12(4, 2, c.y, c.u, c.v).pixels);
    }

    const struct {
        const char* name;
        std::uint8_t y, u, v;
        std::uint8_t b, g, r;
    } to_bgra[] = {
        {"black", 16, 128, 128, 0, 0, 0},
        {"white", 235, 128, 128, 255, 255, 255},
        {"red comes back clamped", 82, 90, 240, 0, 1, 255},
        {"below black clamps to 0", 0, 128, 128, 0, 0, 0},
        {"saturated chroma", 128, 255, 0, 255, 185, 0},
    };
    for (const auto& c : to_bgra) {
        SCOPED_TRACE(c.name);
        const CpuFrame bgra = nv12_to_bgra(solid_nv12(2, 2, c.y, c.u, c.v));
        EXPECT_EQ(bgra.time, 66);
        EXPECT_EQ(bgra.pixels, solid_bgra(2, 2, c.b, c.g, c.r).pixels);
    }
}

TEST(CpuConversions, ChromaIsAveragedPerBlockAndReadFromTheEvenColumn) {
    // Left column black, right column white in one 2x2 block:
    // U' is 128 for both, so U = (4 * 128 + 2) / 4 = 128.
    CpuFrame bgra = solid_bgra(2, 2, 0, 0, 0);
    for (int i : {4, 12})
        for (int k = 0; k < 3; ++k) bgra.pixels[i + k] = 255;
    const CpuFrame nv12 = bgra_to_nv12(bgra);
    EXPECT_EQ(nv12.pixels, (std::vector<std::uint8_t>{16, 235, 16, 235, 128, 128}));

    // Two blocks with different chroma: column 3 reads the pair at column 2.
    CpuFrame two{4, 2, 0, {16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 255}};
    const CpuFrame out = nv12_to_bgra(two);
    EXPECT_EQ(out.pixels[3 * 4 + 2], out.pixels[2 * 4 + 2]);
    EXPECT_NE(out.pixels[2 * 4 + 2], out.pixels[1 * 4 + 2]);
}

TEST(CpuConversions, ResizeNearestPicksSourcePixels) {
    CpuFrame src{4, 4, 9, {}};
    for (std::uint8_t i = 0; i < 16; ++i) src.pixels.insert(src.pixels.end(), {i, i, i, 255});
    const CpuFrame out = resize_nearest(src, 2, 2);
    EXPECT_EQ(out.time, 9);
    // Source pixels (0, 0), (2, 0), (0, 2), (2, 2).
    EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 2, 2, 2, 255, 8, 8, 8, 255, 10, 10, 10, 255}));
    const CpuFrame up = resize_nearest(resize_nearest(src, 1, 1), 3, 2);
    EXPECT_EQ(up.width, 3u);
    ASSERT_EQ(up.pixels.size(), 24u);
    for (std::size_t i = 0; i < up.pixels.size(); i += 4) EXPECT_EQ(up.pixels[i], 0);
}

TEST(CpuConversions, RefusedInputs) {
    const char* const kLayout = "Invalid frame dimensions or packed buffer length";
    const char* const kEven = "NV12 requires even dimensions";
    CpuFrame short_bgra = solid_bgra(4, 2, 0, 0, 0);
    short_bgra.pixels.pop_back();
    CpuFrame odd_nv12{3, 2, 0, std::vector<std::uint8_t>(9)};
    CpuFrame huge{8193, 2, 0, {}};
    CpuFrame empty{0, 0, 0, {}};

    EXPECT_THAT([&] { bgra_to_nv12(short_bgra); }, ThrowsMessage<std::invalid_argument>(StrEq(kLayout)));
    EXPECT_THAT([&] { bgra_to_nv12(huge); }, ThrowsMessage<std::invalid_argument>(StrEq(kLayout)));
    EXPECT_THAT([&] { bgra_to_nv12(solid_bgra(3, 2, 0, 0, 0)); }, ThrowsMessage<std::invalid_argument>(StrEq(kEven)));
    EXPECT_THAT([&] { nv12_to_bgra(odd_nv12); }, ThrowsMessage<std::invalid_argument>(StrEq(kEven)));
    EXPECT_THAT(
        [&] {
            nv12_to_bgra(CpuFrame{4, 2, 0, std::vector<std::uint8_t>(13)});
        },
        ThrowsMessage<std::invalid_argument>(StrEq(kLayout)));
    EXPECT_THAT([&] { nv12_to_bgra(empty); }, ThrowsMessage<std::invalid_argument>(StrEq(kLayout)));
    EXPECT_THAT([&] { resize_nearest(short_bgra, 2, 2); }, ThrowsMessage<std::invalid_argument>(StrEq(kLayout)));
    EXPECT_THAT([&] { resize_nearest(solid_bgra(4, 2, 0, 0, 0), 0, 2); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid resize dimensions")));
    EXPECT_THAT([&] { resize_nearest(solid_bgra(4, 2, 0, 0, 0), 2, 8193); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid resize dimensions")));
    EXPECT_NO_THROW(resize_nearest(solid_bgra(4, 2, 0, 0, 0), 8192, 1));
}

}  // namespace
}  // namespace remote::media
