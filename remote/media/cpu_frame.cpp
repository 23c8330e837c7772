#include "remote/media/cpu_frame.hpp"

#include <algorithm>
#include <stdexcept>

namespace remote::media {
namespace {

constexpr std::uint32_t kMaxDimension = 8192;

bool in_range(std::uint32_t v) { return v >= 1 && v <= kMaxDimension; }

void check_packed(const CpuFrame& frame, std::size_t expected) {
    if (!in_range(frame.width) || !in_range(frame.height) || frame.pixels.size() != expected)
        throw std::invalid_argument("Invalid frame dimensions or packed buffer length");
}

std::size_t bgra_bytes(const CpuFrame& f) { return std::size_t{f.width} * f.height * 4; }
std::size_t nv12_bytes(const CpuFrame& f) { return std::size_t{f.width} * f.height * 3 / 2; }

void check_even(const CpuFrame& frame) {
    if (frame.width % 2 != 0 || frame.height % 2 != 0) throw std::invalid_argument("NV12 requires even dimensions");
}

std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

CpuFrame resize_nearest(const CpuFrame& bgra, std::uint32_t width, std::uint32_t height) {
    check_packed(bgra, bgra_bytes(bgra));
    if (!in_range(width) || !in_range(height)) throw std::invalid_argument("Invalid resize dimensions");
    CpuFrame out{width, height, bgra.time, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    const std::uint8_t* src = bgra.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * bgra.height / height);
        const std::uint8_t* row = src + std::size_t{sy} * bgra.width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * bgra.width / width);
            std::copy_n(row + std::size_t{sx} * 4, 4, dst);
            dst += 4;
        }
    }
    return out;
}

CpuFrame nv12_to_bgra(const CpuFrame& nv12) {
    check_packed(nv12, nv12_bytes(nv12));
    check_even(nv12);
    const std::uint32_t w = nv12.width;
    const std::uint32_t h = nv12.height;
    CpuFrame out{w, h, nv12.time, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    const std::uint8_t* luma = nv12.pixels.data();
    const std::uint8_t* chroma = luma + std::size_t{w} * h;
    std::uint8_t* dst = out.pixels.data();
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* pairs = chroma + std::size_t{y / 2} * w;
        for (std::uint32_t x = 0; x < w; ++x) {
            const int c = int{luma[std::size_t{y} * w + x]} - 16;
            const int d = int{pairs[x & ~1u]} - 128;
            const int e = int{pairs[(x & ~1u) + 1]} - 128;
            dst[0] = clamp255((298 * c + 516 * d + 128) >> 8);
            dst[1] = clamp255((298 * c - 100 * d - 208 * e + 128) >> 8);
            dst[2] = clamp255((298 * c + 409 * e + 128) >> 8);
            dst[3] = 255;
            dst += 4;
        }
    }
    return out;
}

CpuFrame bgra_to_nv12(const CpuFrame& bgra) {
    check_packed(bgra, bgra_bytes(bgra));
    check_even(bgra);
    const std::uint32_t w = bgra.width;
    const std::uint32_t h = bgra.height;
    CpuFrame out{w, h, bgra.time, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2)};
    const std::uint8_t* src = bgra.pixels.data();
    std::uint8_t* luma = out.pixels.data();
    std::uint8_t* chroma = luma + std::size_t{w} * h;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* px = src + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; ++x, px += 4) {
            const int b = px[0], g = px[1], r = px[2];
            luma[std::size_t{y} * w + x] =
                static_cast<std::uint8_t>(std::min(255, ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16));
        }
    }
    for (std::uint32_t by = 0; by < h; by += 2) {
        for (std::uint32_t bx = 0; bx < w; bx += 2) {
            int sum_u = 0;
            int sum_v = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* px = src + (std::size_t{by + dy} * w + bx + dx) * 4;
                    const int b = px[0], g = px[1], r = px[2];
                    sum_u += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
                    sum_v += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
                }
            }
            std::uint8_t* pair = chroma + std::size_t{by / 2} * w + bx;
            pair[0] = clamp255((sum_u + 2) / 4);
            pair[1] = clamp255((sum_v + 2) / 4);
        }
    }
    return out;
}

}  // namespace remote::media
