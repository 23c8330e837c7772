// test-labels: unit
#include "remote/media/gpu_color_converter.hpp"
#include "testing/error_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// A BGRA frame filled with one colour.
GpuFrame bgra_frame(GpuDevice& device, std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                    std::uint8_t r) {
    auto texture = device.create_texture({.width = w, .height = h, .bind_flags = texture_bind::shader_resource},
                                         "Create test texture");
    auto pixels = texture->slice(0);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        pixels[i + 3] = 255;
    }
    return GpuFrame{std::move(texture), nullptr, 0, w, h, 1234};
}

// An NV12 texture of the given surface size whose every slice is filled with
// luma `y` and chroma (u, v) plus the slice index.
std::shared_ptr<GpuTexture> nv12_texture(GpuDevice& device, std::uint32_t w, std::uint32_t h, std::uint32_t slices,
                                         std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    auto texture = device.create_texture({.width = w,
                                          .height = h,
                                          .array_size = slices,
                                          .format = TextureFormat::nv12,
                                          .bind_flags = texture_bind::decoder},
                                         "Create test texture");
    for (std::uint32_t s = 0; s < slices; ++s) {
        auto bytes = texture->slice(s);
        std::fill(bytes.begin(), bytes.begin() + texture->chroma_offset(), static_cast<std::uint8_t>(y + s));
        for (std::size_t i = texture->chroma_offset(); i < bytes.size(); i += 2) {
            bytes[i] = u;
            bytes[i + 1] = v;
        }
    }
    return texture;
}

const std::uint8_t* bgra_at(const GpuFrame& f, std::uint32_t x, std::uint32_t y) {
    return f.texture->slice(f.subresource).data() + std::size_t{y} * f.texture->row_pitch() + std::size_t{x} * 4;
}

TEST(GpuColorConverter, SizeAndRotationLimits) {
    GpuDevice device;
    const struct {
        std::uint32_t iw, ih, ow, oh, rotation;
        const char* error;  // empty: accepted
    } cases[] = {
        {8192, 8192, 8192, 8192, 1, ""},
        {1, 1, 1, 1, 4, ""},
        {0, 720, 1280, 720, 1, "GPU color dimensions must be within 1..8192"},
        {1280, 8193, 1280, 720, 1, "GPU color dimensions must be within 1..8192"},
        {1280, 720, 8193, 720, 1, "GPU color dimensions must be within 1..8192"},
        {1280, 720, 1280, 0, 1, "GPU color dimensions must be within 1..8192"},
        {1280, 720, 720, 1280, 0, "Unknown desktop rotation"},
        {1280, 720, 720, 1280, 5, "Unknown desktop rotation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.iw) + "x" + std::to_string(c.ih) + " -> " + std::to_string(c.ow) + "x" +
                     std::to_string(c.oh) + " r" + std::to_string(c.rotation));
        EXPECT_EQ(test_support::error_of([&] { GpuColorConverter(device, c.iw, c.ih, c.ow, c.oh, c.rotation); }),
                  c.error);
    }
}

TEST(GpuColorConverter, FrameGeometryChecks) {
    GpuDevice device;
    GpuDevice other;
    const GpuFrame good = bgra_frame(device, 64, 32, 0, 0, 0);
    GpuFrame off_by_one = bgra_frame(device, 65, 32, 0, 0, 0);
    GpuFrame nv12_input{nv12_texture(device, 64, 32, 1, 16, 128, 128), nullptr, 0, 64, 32, 0};
    GpuFrame small_texture = bgra_frame(device, 64, 31, 0, 0, 0);
    small_texture.height = 32;
    GpuFrame bad_slice = good;
    bad_slice.subresource = 1;
    GpuFrame mipped{device.create_texture({.width = 64, .height = 32, .mip_levels = 2}, "Create test texture"),
                    nullptr,
                    0,
                    64,
                    32,
                    0};
    const GpuFrame foreign = bgra_frame(other, 64, 32, 0, 0, 0);

    const char* const kGeometry = "GPU color input does not match the fixed geometry";
    const char* const kIncompatible = "GPU color input has an incompatible texture or subresource";
    const char* const kEven = "NV12 GPU dimensions must be even";
    const struct {
        const char* name;
        std::uint32_t ow, oh;
        const GpuFrame* frame;
        const char* error;
    } cases[] = {
        {"accepted, scaled down", 32, 16, &good, ""},
        {"empty frame", 32, 16, nullptr, kGeometry},
        {"one pixel wider", 32, 16, &off_by_one, kGeometry},
        {"odd nv12 output", 33, 16, &good, kEven},
        {"nv12 texture as bgra input", 32, 16, &nv12_input, kIncompatible},
        {"texture smaller than frame", 32, 16, &small_texture, kIncompatible},
        {"slice past the array", 32, 16, &bad_slice, kIncompatible},
        {"two mip levels", 32, 16, &mipped, kIncompatible},
        {"texture of another device", 32, 16, &foreign, "Create video processor input view failed (errno 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuColorConverter converter(device, 64, 32, c.ow, c.oh);
        const GpuFrame empty;
        EXPECT_EQ(test_support::error_of([&] { converter.to_nv12(c.frame ? *c.frame : empty); }), c.error);
    }
}

TEST(GpuColorConverter, FullHdToHdNv12AndOddSizes) {
    GpuDevice device;
    const GpuFrame frame = bgra_frame(device, 1920, 1080, 255, 255, 255);
    GpuColorConverter converter(device, 1920, 1080, 1280, 720);
    const GpuFrame out = converter.to_nv12(frame);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.texture->desc().format, TextureFormat::nv12);
    EXPECT_EQ(out.width, 1280u);
    EXPECT_EQ(out.height, 720u);
    EXPECT_EQ(out.texture->slice(0)[0], 235);  // white in limited range
    EXPECT_EQ(out.texture->slice(0)[out.texture->chroma_offset()], 128);
    EXPECT_EQ(out.time, 1234);

    GpuColorConverter odd(device, 1920, 1080, 1281, 720);
    EXPECT_THAT([&] { odd.to_nv12(frame); }, ThrowsMessage<std::exception>(StrEq("NV12 GPU dimensions must be even")));
    // Odd sizes are fine between BGRA pictures.
    GpuColorConverter odd_bgra(device, 1920, 1080, 1281, 721);
    EXPECT_EQ(odd_bgra.rotate(frame).width, 1281u);
}

TEST(GpuColorConverter, PaddedDecoderSurfaceSliceAndKeepAlive) {
    GpuDevice device;
    // A 1920x1088 surface array holding a 1920x1080 picture in slice 1.
    auto surface = nv12_texture(device, 1920, 1088, 2, 16, 128, 128);
    auto sample = std::make_shared<int>(42);
    GpuFrame decoded{surface, sample, 1, 1920, 1080, 777};
    surface.reset();

    GpuColorConverter converter(device, 1920, 1080, 1920, 1080);
    GpuFrame out = converter.to_bgra(decoded, true);
    EXPECT_EQ(out.texture->desc().format, TextureFormat::bgra8);
    EXPECT_TRUE(out.texture->desc().shared);
    EXPECT_EQ(out.texture->desc().bind_flags, texture_bind::render_target | texture_bind::shader_resource);
    EXPECT_EQ(out.subresource, 0u);
    EXPECT_EQ(out.time, 777);
    EXPECT_NE(out.texture, decoded.texture);
    EXPECT_NE(out.texture->ready_value(), 0u);
    // Slice 1 has luma 17: C = 1 gives (298 + 128) >> 8 = 1 in every channel.
    const std::uint8_t* px = bgra_at(out, 1919, 1079);
    EXPECT_EQ(px[0], 1);
    EXPECT_EQ(px[1], 1);
    EXPECT_EQ(px[2], 1);
    EXPECT_EQ(px[3], 255);
    // The input is untouched and still holds its reference; the output holds one more.
    EXPECT_EQ(decoded.subresource, 1u);
    EXPECT_EQ(sample.use_count(), 3);
    std::weak_ptr<int> watch = sample;
    sample.reset();
    decoded = GpuFrame{};
    EXPECT_FALSE(watch.expired());
    out = GpuFrame{};
    EXPECT_TRUE(watch.expired());

    EXPECT_FALSE(
        converter.to_bgra(GpuFrame{nv12_texture(device, 1920, 1080, 1, 16, 128, 128), nullptr, 0, 1920, 1080, 0}, false)
            .texture->desc()
            .shared);
}

TEST(GpuColorConverter, RotationMovesAMarkedCorner) {
    GpuDevice device;
    constexpr std::uint32_t kW = 8, kH = 4;
    GpuFrame frame = bgra_frame(device, kW, kH, 0, 0, 0);
    // Mark the top-left pixel red.
    frame.texture->slice(0)[2] = 255;
    const struct {
        std::uint32_t rotation, ow, oh, x, y;  // where the marked pixel lands
    } cases[] = {
        {kRotationIdentity, kW, kH, 0, 0},
        {kRotation90, kH, kW, kH - 1, 0},  // clockwise: top-left goes to top-right
        {kRotation180, kW, kH, kW - 1, kH - 1},
        {kRotation270, kH, kW, 0, kW - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        GpuColorConverter converter(device, kW, kH, c.ow, c.oh, c.rotation);
        const GpuFrame out = converter.rotate(frame);
        ASSERT_EQ(out.width, c.ow);
        ASSERT_EQ(out.height, c.oh);
        int marked = 0;
        for (std::uint32_t y = 0; y < c.oh; ++y)
            for (std::uint32_t x = 0; x < c.ow; ++x)
                if (bgra_at(out, x, y)[2] == 255) {
                    ++marked;
                    EXPECT_EQ(x, c.x);
                    EXPECT_EQ(y, c.y);
                }
        EXPECT_EQ(marked, 1);
    }
}

// A picture in plain memory (a capture buffer with padded rows and an
// undefined fourth byte) converts exactly as the same picture in a texture,
// for every path: same size, scaled and rotated.
TEST(GpuColorConverter, Nv12FromPlainMemoryMatchesTheTexturePath) {
    GpuDevice device;
    const struct {
        std::uint32_t iw, ih, ow, oh, rotation, padding;
    } cases[] = {{64, 36, 64, 36, kRotationIdentity, 0},
                 {64, 36, 64, 36, kRotationIdentity, 24},
                 {66, 38, 32, 18, kRotationIdentity, 8},
                 {64, 36, 36, 64, kRotation90, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.iw) + "x" + std::to_string(c.ih) + " rotation " + std::to_string(c.rotation));
        GpuFrame frame = bgra_frame(device, c.iw, c.ih, 0, 0, 0);
        const std::uint32_t pitch = c.iw * 4 + c.padding;
        std::vector<std::uint8_t> memory(std::size_t{pitch} * c.ih, 0x5a);
        for (std::uint32_t y = 0; y < c.ih; ++y) {
            for (std::uint32_t x = 0; x < c.iw; ++x) {
                std::uint8_t* px = frame.texture->slice(0).data() + std::size_t{y} * frame.texture->row_pitch() + x * 4;
                px[0] = static_cast<std::uint8_t>(x * 7 + y);
                px[1] = static_cast<std::uint8_t>(y * 5);
                px[2] = static_cast<std::uint8_t>(x * y + 40);
                std::uint8_t* plain = memory.data() + std::size_t{y} * pitch + x * 4;
                std::memcpy(plain, px, 3);
                plain[3] = static_cast<std::uint8_t>(x * 13);  // whatever the X server left there
            }
        }
        GpuColorConverter converter(device, c.iw, c.ih, c.ow, c.oh, c.rotation);
        const GpuFrame want = converter.to_nv12(frame);
        const GpuFrame got = converter.to_nv12(memory, pitch, 777);
        ASSERT_EQ(got.width, c.ow);
        ASSERT_EQ(got.height, c.oh);
        EXPECT_EQ(got.time, 777);
        EXPECT_FALSE(got.keep_alive);
        EXPECT_EQ(got.texture->desc().format, TextureFormat::nv12);
        EXPECT_EQ(got.texture->device_id(), device.id());
        const auto a = want.texture->slice(0), b = got.texture->slice(0);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));

        // Bytes that cannot hold the picture are refused.
        const std::span<const std::uint8_t> short_by_one(memory.data(), memory.size() - c.padding - 1);
        EXPECT_THAT([&] { converter.to_nv12(short_by_one, pitch, 0); },
                    ThrowsMessage<std::exception>(StrEq("GPU color input does not match the fixed geometry")));
        EXPECT_THAT([&] { converter.to_nv12(memory, c.iw * 4 - 4, 0); },
                    ThrowsMessage<std::exception>(StrEq("GPU color input does not match the fixed geometry")));
    }
}

TEST(GpuColorConverter, Bt601LimitedRangeRoundTrip) {
    GpuDevice device;
    const struct { std::uint8_t b, g, r; } colours[] = {{0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {40, 200, 90}};
    for (const auto& c : colours) {
        SCOPED_TRACE(std::to_string(c.b) + "," + std::to_string(c.g) + "," + std::to_string(c.r));
        const GpuFrame frame = bgra_frame(device, 16, 16, c.b, c.g, c.r);
        GpuColorConverter down(device, 16, 16, 16, 16);
        GpuColorConverter up(device, 16, 16, 16, 16);
        const GpuFrame back = up.to_bgra(down.to_nv12(frame), false);
        const std::uint8_t* px = bgra_at(back, 5, 7);
        EXPECT_LE(std::abs(px[0] - c.b), 3);
        EXPECT_LE(std::abs(px[1] - c.g), 3);
        EXPECT_LE(std::abs(px[2] - c.r), 3);
    }
}

TEST(GpuColorConverter, ScalingKeepsFlatColoursExact) {
    GpuDevice device;
    // A saturated colour must come out of every scaled path as it does unscaled.
    const GpuFrame small = bgra_frame(device, 6, 4, 30, 60, 240);
    GpuColorConverter direct(device, 6, 4, 6, 4);
    const GpuFrame reference_nv12 = direct.to_nv12(small);
    const GpuFrame reference_bgra = direct.to_bgra(reference_nv12, false);
    const std::uint8_t ref_y = reference_nv12.texture->slice(0)[0];
    const std::uint8_t ref_u = reference_nv12.texture->slice(0)[reference_nv12.texture->chroma_offset()];
    const std::uint8_t ref_v = reference_nv12.texture->slice(0)[reference_nv12.texture->chroma_offset() + 1];

    const struct {
        std::uint32_t iw, ih, ow, oh;
    } sizes[] = {{1921, 1081, 1280, 720}, {1280, 720, 1920, 1080}, {7, 5, 4, 2}};
    for (const auto& z : sizes) {
        SCOPED_TRACE(std::to_string(z.iw) + "x" + std::to_string(z.ih));
        const GpuFrame frame = bgra_frame(device, z.iw, z.ih, 30, 60, 240);
        GpuColorConverter converter(device, z.iw, z.ih, z.ow, z.oh);
        const GpuFrame nv12 = converter.to_nv12(frame);
        const auto bytes = nv12.texture->slice(0);
        const std::size_t chroma = nv12.texture->chroma_offset();
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + chroma, [&](std::uint8_t b) { return b == ref_y; }));
        for (std::size_t i = chroma; i < bytes.size(); i += 2) {
            ASSERT_EQ(bytes[i], ref_u) << i;
            ASSERT_EQ(bytes[i + 1], ref_v) << i;
        }
        const GpuFrame bgra = converter.rotate(frame);
        EXPECT_EQ(std::memcmp(bgra_at(bgra, z.ow - 1, z.oh - 1), bgra_at(frame, 0, 0), 4), 0);
        if (z.iw % 2 == 0 && z.ih % 2 == 0) {
            GpuColorConverter back(device, z.iw, z.ih, z.ow, z.oh);
            GpuFrame source{nv12_texture(device, z.iw, z.ih, 1, ref_y, ref_u, ref_v), nullptr, 0, z.iw, z.ih, 0};
            const GpuFrame decoded = back.to_bgra(source, false);
            EXPECT_EQ(std::memcmp(bgra_at(decoded, z.ow / 2, z.oh / 2), bgra_at(reference_bgra, 0, 0), 4), 0);
        }
    }
}

}  // namespace
}  // namespace remote::media
