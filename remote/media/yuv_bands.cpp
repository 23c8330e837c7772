#include "remote/media/yuv_bands.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>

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

namespace {

struct Plane {
    const std::uint8_t* src;
    int src_stride, src_width, src_height;
    std::uint8_t* dst;
    int dst_stride, width, height;

    void scale(int first_src_row, int src_rows, int first_row, int rows) const {
        libyuv::ScalePlane(src + std::ptrdiff_t{first_src_row} * src_stride, src_stride, src_width, src_rows,
                           dst + std::ptrdiff_t{first_row} * dst_stride, dst_stride, width, rows,
                           libyuv::kFilterBilinear);
    }
    void scale_whole() const { scale(0, src_height, 0, height); }

    // libyuv walks down the source in steps of 1/65536 row that depend only
    // on the ratio of the heights, from a start that depends only on the
    // step. When a picture shrinks and the step is exact, a band of d rows
    // made from s rows of the source, s/d the whole ratio, therefore starts
    // at the same phase and reads the same rows as that part of the whole
    // scale: bands are whole units of the smallest such (s, d).
    bool exact_bands() const {
        return height > 0 && height <= src_height && ((std::int64_t{src_height} << 16) % height) == 0;
    }
    void scale_by_bands(BandPool& pool) const {
        const int units = std::gcd(src_height, height);
        const int unit_src = src_height / units;
        const int unit_dst = height / units;
        pool.for_bands(units, 1, [&](int first, int count) {
            scale(first * unit_src, count * unit_src, first * unit_dst, count * unit_dst);
        });
    }
};

}  // namespace

void scale_i420(const std::uint8_t* y, int y_stride, const std::uint8_t* u, int u_stride, const std::uint8_t* v,
                int v_stride, int src_width, int src_height, std::uint8_t* dst_y, int dst_y_stride, std::uint8_t* dst_u,
                int dst_u_stride, std::uint8_t* dst_v, int dst_v_stride, int width, int height, BandPool* pool) {
    const int scw = (src_width + 1) / 2, sch = (src_height + 1) / 2;
    const int dcw = (width + 1) / 2, dch = (height + 1) / 2;
    const Plane planes[] = {{y, y_stride, src_width, src_height, dst_y, dst_y_stride, width, height},
                            {u, u_stride, scw, sch, dst_u, dst_u_stride, dcw, dch},
                            {v, v_stride, scw, sch, dst_v, dst_v_stride, dcw, dch}};
    if (pool == nullptr) {
        for (const Plane& plane : planes) plane.scale_whole();
    } else if (planes[0].exact_bands() && planes[1].exact_bands()) {
        for (const Plane& plane : planes) plane.scale_by_bands(*pool);
    } else {
        pool->for_bands(3, 1, [&](int first, int count) {
            for (int i = first; i < first + count; ++i) planes[i].scale_whole();
        });
    }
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
