#include "remote/media/yuv_bands.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <atomic>
#include <cstddef>

namespace remote::media {

namespace {

// Runs convert(first_row, row_count) over the picture, by bands when a pool
// is given; true when every call succeeded.
template <typename Convert>
bool by_bands(int height, BandPool* pool, const Convert& convert) {
    if (pool == nullptr || height <= 0) return convert(0, height);
    std::atomic<bool> ok{true};
    pool->for_bands(height, 2, [&](int first, int count) {
        if (!convert(first, count)) ok.store(false, std::memory_order_relaxed);
    });
    return ok.load(std::memory_order_relaxed);
}

}  // namespace

bool convert_bgra_to_nv12(const std::uint8_t* bgra, int bgra_stride, std::uint8_t* y, int y_stride,
                          std::uint8_t* uv, int uv_stride, int width, int height, BandPool* pool) {
    return by_bands(height, pool, [&](int first, int count) {
        return libyuv::ARGBToNV12(bgra + std::ptrdiff_t{first} * bgra_stride, bgra_stride,
                                  y + std::ptrdiff_t{first} * y_stride, y_stride,
                                  uv + std::ptrdiff_t{first / 2} * uv_stride, uv_stride, width, count) == 0;
    });
}

bool convert_bgra_to_i420(const std::uint8_t* bgra, int bgra_stride, std::uint8_t* y, int y_stride, std::uint8_t* u,
                          int u_stride, std::uint8_t* v, int v_stride, int width, int height, BandPool* pool) {
    return by_bands(height, pool, [&](int first, int count) {
        const std::ptrdiff_t chroma_row = first / 2;
        return libyuv::ARGBToI420(bgra + std::ptrdiff_t{first} * bgra_stride, bgra_stride,
                                  y + std::ptrdiff_t{first} * y_stride, y_stride, u + chroma_row * u_stride, u_stride,
                                  v + chroma_row * v_stride, v_stride, width, count) == 0;
    });
}

bool convert_nv12_to_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* uv, int uv_stride,
                          std::uint8_t* rgba, int rgba_stride, int width, int height, BandPool* pool) {
    // libyuv's ABGR is R, G, B, A in memory.
    return by_bands(height, pool, [&](int first, int count) {
        return libyuv::NV12ToABGR(y + std::ptrdiff_t{first} * y_stride, y_stride,
                                  uv + std::ptrdiff_t{first / 2} * uv_stride, uv_stride,
                                  rgba + std::ptrdiff_t{first} * rgba_stride, rgba_stride, width, count) == 0;
    });
}

}  // namespace remote::media
