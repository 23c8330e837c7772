// test-labels: unit
#include "remote/media/hdr_to_sdr_converter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/media/half_float.hpp"

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

struct Linear {
    float r, g, b;
};

// A one-row FP16 frame with one pixel per value.
GpuFrame hdr_frame(GpuDevice& device, const std::vector<Linear>& pixels,
                   std::uint32_t bind = texture_bind::shader_resource) {
    const auto width = static_cast<std::uint32_t>(pixels.size());
    auto texture =
        device.create_texture({.width = width, .height = 1, .format = TextureFormat::rgba16_float, .bind_flags = bind},
                              "Create test texture");
    auto bytes = texture->slice(0);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint16_t half[4] = {float_to_half(pixels[i].r), float_to_half(pixels[i].g),
                                       float_to_half(pixels[i].b), float_to_half(1.0f)};
        std::memcpy(bytes.data() + i * 8, half, 8);
    }
    return GpuFrame{std::move(texture), nullptr, 0, width, 1, 99};
}

TEST(HdrToSdrConverter, ToneCurveTable) {
    GpuDevice device;
    HdrToSdrConverter converter(device);
    const struct {
        const char* name;
        Linear in;
        float white;
        std::uint8_t r, g, b;
    } cases[] = {
        {"mid grey is the sRGB code of 0.5", {0.5f, 0.5f, 0.5f}, 1.0f, 188, 188, 188},
        {"white scale divides first", {1.0f, 1.0f, 1.0f}, 2.0f, 188, 188, 188},
        {"0.75 passes unchanged", {0.75f, 0.75f, 0.75f}, 1.0f, 225, 225, 225},
        {"linear segment near black", {0.002f, 0.002f, 0.002f}, 1.0f, 7, 7, 7},
        {"bright values clip to 255", {10.0f, 10.0f, 10.0f}, 1.0f, 255, 255, 255},
        {"bright at a higher white", {5.0f, 5.0f, 5.0f}, 2.5f, 255, 255, 255},
        {"negative components are cut", {-1.0f, 0.5f, -0.0f}, 1.0f, 0, 188, 0},
        {"shoulder keeps channel ratios", {2.0f, 1.0f, 0.0f}, 1.0f, 255, 187, 0},
        {"black", {0.0f, 0.0f, 0.0f}, 1.0f, 0, 0, 0},
    };
    std::vector<Linear> pixels;
    for (const auto& c : cases) pixels.push_back(c.in);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const GpuFrame out = converter.convert(hdr_frame(device, pixels), c.white);
        const std::uint8_t* px = out.texture->slice(0).data() + i * 4;
        EXPECT_EQ(px[0], c.b);
        EXPECT_EQ(px[1], c.g);
        EXPECT_EQ(px[2], c.r);
        EXPECT_EQ(px[3], 255);
    }
    // The shoulder approaches 1.0 without reaching it.
    const auto bright = HdrToSdrConverter::tone_map(10.0f, 10.0f, 10.0f, 1.0f);
    EXPECT_LT(bright.r, 1.0f);
    EXPECT_GT(bright.r, 0.999f);
}

TEST(HdrToSdrConverter, OutputFrame) {
    GpuDevice device;
    HdrToSdrConverter converter(device);
    GpuFrame in = hdr_frame(device, {{0.5f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f}});
    auto owner = std::make_shared<int>(1);
    in.keep_alive = owner;
    const GpuFrame out = converter.convert(in, 1.0f);
    EXPECT_EQ(out.texture->desc().format, TextureFormat::bgra8);
    EXPECT_EQ(out.texture->desc().bind_flags, texture_bind::render_target | texture_bind::shader_resource);
    EXPECT_EQ(out.texture->device_id(), device.id());
    EXPECT_EQ(out.width, 2u);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(out.time, 99);
    EXPECT_EQ(out.keep_alive, owner);
    EXPECT_NE(out.texture->ready_value(), 0u);
}

TEST(HdrToSdrConverter, Refusals) {
    GpuDevice device;
    GpuDevice other;
    HdrToSdrConverter converter(device);
    const GpuFrame good = hdr_frame(device, {{0.5f, 0.5f, 0.5f}});
    const char* const kWhite = "HDR conversion requires a texture and positive SDR white level";
    const char* const kTexture = "HDR conversion requires a single scRGB FP16 shader texture";

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float white : {0.0f, -1.0f, inf, -inf, nan}) {
        SCOPED_TRACE(white);
        EXPECT_THAT([&] { converter.convert(good, white); }, ThrowsMessage<std::exception>(StrEq(kWhite)));
    }
    EXPECT_THAT([&] { converter.convert(GpuFrame{}, 1.0f); }, ThrowsMessage<std::exception>(StrEq(kWhite)));

    GpuFrame no_srv = hdr_frame(device, {{0.5f, 0.5f, 0.5f}}, texture_bind::render_target);
    GpuFrame bgra{device.create_texture({.width = 1, .height = 1, .bind_flags = texture_bind::shader_resource},
                                        "Create test texture"),
                  nullptr,
                  0,
                  1,
                  1,
                  0};
    GpuFrame array{device.create_texture({.width = 1,
                                          .height = 1,
                                          .array_size = 2,
                                          .format = TextureFormat::rgba16_float,
                                          .bind_flags = texture_bind::shader_resource},
                                         "Create test texture"),
                   nullptr,
                   0,
                   1,
                   1,
                   0};
    GpuFrame slice = array;
    slice.subresource = 1;
    GpuFrame smaller_picture = good;
    smaller_picture.width = 0;
    const struct {
        const char* name;
        const GpuFrame* frame;
    } cases[] = {{"no shader binding", &no_srv},
                 {"BGRA texture", &bgra},
                 {"texture array", &array},
                 {"slice 1", &slice},
                 {"frame size differs", &smaller_picture}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { converter.convert(*c.frame, 1.0f); }, ThrowsMessage<std::exception>(StrEq(kTexture)));
    }
    EXPECT_THAT(
        [&] {
            converter.convert(hdr_frame(other, {{0.5f, 0.5f, 0.5f}}), 1.0f);
        },
        ThrowsMessage<std::exception>(StrEq("Create HDR source view failed (errno 22)")));
}

TEST(HalfFloat, RoundTripsAndRounding) {
    for (const float v : {0.0f, 1.0f, -2.5f, 0.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.333251953125f})
        EXPECT_EQ(half_to_float(float_to_half(v)), v) << v;
    EXPECT_EQ(float_to_half(65520.0f), 0x7C00);            // rounds past the largest half
    EXPECT_EQ(float_to_half(1.0f + 1.0f / 4096), 0x3C00);  // tie to even
    EXPECT_TRUE(std::isnan(half_to_float(float_to_half(std::numeric_limits<float>::quiet_NaN()))));
    EXPECT_EQ(half_to_float(0x0001), 5.9604645e-08f);
    EXPECT_EQ(half_to_float(0x03FF), 6.0975552e-05f);
}

}  // namespace
}  // namespace remote::media
