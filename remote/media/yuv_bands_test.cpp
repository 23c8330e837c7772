// test-labels: unit
#include "remote/media/yuv_bands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "remote/media/gpu_color_converter.hpp"

namespace remote::media {
namespace {

// Bytes that vary in every channel and row, so a band written at the wrong
// offset or with the wrong chroma row shows.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t state = 2463534242u + seed;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<std::uint8_t>(state >> 11);
    }
    return bytes;
}

struct Size {
    int width;
    int height;
    int pad;  // bytes past each row's pixels in every plane
};

// Widths with and without SIMD-sized tails, even and odd heights, row pitches
// larger than the pixels, and the sizes the conversions are banded at.
const Size kSizes[] = {
    {2, 2, 0},     {16, 4, 0},     {33, 7, 3},      {64, 13, 64},   {100, 22, 4},  {17, 35, 9},
    {1280, 720, 0}, {1920, 1080, 0}, {1920, 1080, 256}, {1366, 768, 10}, {640, 721, 6},
};

std::string name(const Size& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + " pad " + std::to_string(s.pad);
}

// The destination planes of one NV12 conversion, prefilled so that bytes
// outside the picture that a band must not touch compare too.
struct Nv12Planes {
    explicit Nv12Planes(const Size& s)
        : stride(s.width + (s.width & 1) + s.pad),
          luma(std::size_t(stride) * s.height, 0xA5),
          chroma(std::size_t(stride) * ((s.height + 1) / 2), 0x5A) {}
    int stride;
    std::vector<std::uint8_t> luma, chroma;
};

TEST(YuvBands, BgraToNv12ByBandsEqualsTheWholePicture) {
    BandPool one_helper(1);
    BandPool three_helpers(3);
    BandPool* const pools[] = {&one_helper, &three_helpers, &BandPool::shared()};
    for (const Size& s : kSizes) {
        const int src_stride = s.width * 4 + s.pad;
        const auto src = pattern(std::size_t(src_stride) * s.height, s.width + s.height);
        Nv12Planes whole(s);
        ASSERT_TRUE(convert_bgra_to_nv12(src.data(), src_stride, whole.luma.data(), whole.stride, whole.chroma.data(),
                                         whole.stride, s.width, s.height, nullptr))
            << name(s);
        for (BandPool* pool : pools) {
            Nv12Planes banded(s);
            ASSERT_TRUE(convert_bgra_to_nv12(src.data(), src_stride, banded.luma.data(), banded.stride,
                                             banded.chroma.data(), banded.stride, s.width, s.height, pool))
                << name(s);
            EXPECT_EQ(banded.luma, whole.luma) << name(s) << " bands " << pool->bands();
            EXPECT_EQ(banded.chroma, whole.chroma) << name(s) << " bands " << pool->bands();
        }
    }
}

TEST(YuvBands, Nv12ToRgbaByBandsEqualsTheWholePicture) {
    BandPool one_helper(1);
    BandPool three_helpers(3);
    BandPool* const pools[] = {&one_helper, &three_helpers, &BandPool::shared()};
    for (const Size& s : kSizes) {
        const int stride = s.width + (s.width & 1) + s.pad;
        const auto luma = pattern(std::size_t(stride) * s.height, s.width);
        const auto chroma = pattern(std::size_t(stride) * ((s.height + 1) / 2), s.height);
        const int dst_stride = s.width * 4 + s.pad;
        std::vector<std::uint8_t> whole(std::size_t(dst_stride) * s.height, 0x3C);
        ASSERT_TRUE(convert_nv12_to_rgba(luma.data(), stride, chroma.data(), stride, whole.data(), dst_stride,
                                         s.width, s.height, nullptr))
            << name(s);
        for (BandPool* pool : pools) {
            std::vector<std::uint8_t> banded(whole.size(), 0x3C);
            ASSERT_TRUE(convert_nv12_to_rgba(luma.data(), stride, chroma.data(), stride, banded.data(), dst_stride,
                                             s.width, s.height, pool))
                << name(s);
            EXPECT_EQ(banded, whole) << name(s) << " bands " << pool->bands();
        }
    }
}

// Scales where the bands line up with the whole scale (3:2 as 1080p to 720p
// and 2160p to 1440p, libyuv's own 1/2 path, width only) and where they do not
// and the planes go side by side (odd heights, 3:4, 5:3, 16:15, up).
TEST(YuvBands, ScaledBgraToNv12ByBandsEqualsTheWholePicture) {
    const struct {
        int sw, sh, w, h;
    } scales[] = {{1920, 1080, 1280, 720}, {3840, 2160, 2560, 1440}, {2560, 1440, 1280, 720}, {1280, 960, 960, 720},
                  {1920, 1080, 720, 404},  {1920, 1080, 1440, 1080}, {1921, 1081, 1280, 720}, {1920, 1200, 1280, 720},
                  {1366, 768, 1280, 720},  {1280, 720, 1920, 1080}};
    BandPool one_helper(1);
    BandPool three_helpers(3);
    BandPool* const pools[] = {&one_helper, &three_helpers, &BandPool::shared()};
    for (const auto& c : scales) {
        const std::string label = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.w) +
                                  "x" + std::to_string(c.h);
        const int src_stride = c.sw * 4 + 12;
        const auto src = pattern(std::size_t(src_stride) * c.sh, c.sw + c.sh);
        const Size out{c.w, c.h, 6};
        Nv12Planes whole(out);
        FreshBytes planes;
        ASSERT_TRUE(scale_bgra_to_nv12(src.data(), src_stride, c.sw, c.sh, whole.luma.data(), whole.stride,
                                       whole.chroma.data(), whole.stride, c.w, c.h, planes, nullptr))
            << label;
        for (BandPool* pool : pools) {
            Nv12Planes banded(out);
            ASSERT_TRUE(scale_bgra_to_nv12(src.data(), src_stride, c.sw, c.sh, banded.luma.data(), banded.stride,
                                           banded.chroma.data(), banded.stride, c.w, c.h, planes, pool))
                << label;
            EXPECT_EQ(banded.luma, whole.luma) << label << " bands " << pool->bands();
            EXPECT_EQ(banded.chroma, whole.chroma) << label << " bands " << pool->bands();
        }
    }
}

TEST(YuvBands, RefusedGeometryIsReportedByBandsToo) {
    BandPool pool(3);
    std::vector<std::uint8_t> bytes(64 * 1080 * 4);
    EXPECT_FALSE(convert_bgra_to_nv12(bytes.data(), 64 * 4, bytes.data(), 64, bytes.data(), 64, 0, 1080, &pool));
    FreshBytes planes;
    EXPECT_FALSE(
        scale_bgra_to_nv12(bytes.data(), 64 * 4, 64, 0, bytes.data(), 64, bytes.data(), 64, 32, 540, planes, &pool));
    EXPECT_FALSE(convert_nv12_to_rgba(bytes.data(), 64, bytes.data(), 64, bytes.data(), 256, 0, 1080, &pool));
    EXPECT_FALSE(convert_nv12_to_rgba(bytes.data(), 64, bytes.data(), 64, bytes.data(), 256, 64, 0, &pool));
}

// The capture path's converter, which bands at 1080p, writes the same NV12 as
// one whole-picture conversion of the same capture buffer.
TEST(YuvBands, ConverterOutputAtLargeSizesEqualsTheWholePicture) {
    const Size sizes[] = {{1920, 1080, 128}, {1280, 720, 0}, {640, 480, 8}};
    GpuDevice device;
    for (const Size& s : sizes) {
        const int pitch = s.width * 4 + s.pad;
        const auto capture = pattern(std::size_t(pitch) * s.height, 7);
        GpuColorConverter converter(device, s.width, s.height, s.width, s.height);
        const GpuFrame frame = converter.to_nv12(capture, static_cast<std::uint32_t>(pitch), 99);
        const GpuTexture& out = *frame.texture;
        const int out_stride = static_cast<int>(out.row_pitch());
        std::vector<std::uint8_t> luma(std::size_t(out_stride) * s.height);
        std::vector<std::uint8_t> chroma(std::size_t(out_stride) * s.height / 2);
        ASSERT_TRUE(convert_bgra_to_nv12(capture.data(), pitch, luma.data(), out_stride, chroma.data(), out_stride,
                                         s.width, s.height, nullptr));
        const auto bytes = out.slice(0);
        for (int row = 0; row < s.height; ++row)
            ASSERT_EQ(0, std::memcmp(bytes.data() + std::size_t(row) * out_stride,
                                     luma.data() + std::size_t(row) * out_stride, s.width))
                << name(s) << " luma row " << row;
        for (int row = 0; row < s.height / 2; ++row)
            ASSERT_EQ(0, std::memcmp(bytes.data() + out.chroma_offset() + std::size_t(row) * out_stride,
                                     chroma.data() + std::size_t(row) * out_stride, s.width))
                << name(s) << " chroma row " << row;
    }
}

}  // namespace
}  // namespace remote::media
