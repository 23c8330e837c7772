#include "remote/media/yuv_bands.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <numeric>

#include "remote/common/fresh_memory.hpp"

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

namespace {

constexpr libyuv::FilterMode kScaleFilter = libyuv::kFilterBilinear;

// libyuv walks down the source in steps of 1/65536 row that depend only on
// the ratio of the heights, from a start that depends only on the step. When
// a picture shrinks and the step is exact, a band of d rows made from s rows
// of the source, s/d the whole ratio, therefore starts at the same phase and
// reads the same rows as that part of the whole scale. The smallest such s
// (in luma rows, even, and a whole band of the chroma plane too) or 0.
int exact_band_unit(int source_height, int height) {
    const auto exact = [](int from, int to) { return to > 0 && to <= from && ((std::int64_t{from} << 16) % to) == 0; };
    if (source_height % 2 != 0 || height % 2 != 0 || !exact(source_height, height) ||
        !exact(source_height / 2, height / 2))
        return 0;
    const int luma_unit = source_height / std::gcd(source_height, height);
    const int chroma_unit = 2 * (source_height / 2 / std::gcd(source_height / 2, height / 2));
    return std::lcm(luma_unit, chroma_unit);
}

}  // namespace

bool scale_bgra_to_nv12(const std::uint8_t* bgra, int bgra_stride, int source_width, int source_height, std::uint8_t* y,
                        int y_stride, std::uint8_t* uv, int uv_stride, int width, int height, FreshBytes& planes,
                        BandPool* pool) {
    if (source_width <= 0 || source_height <= 0 || width <= 0 || height <= 0) return false;
    const int sw = source_width, sh = source_height;
    const int scw = (sw + 1) / 2, sch = (sh + 1) / 2;
    const int dcw = (width + 1) / 2, dch = (height + 1) / 2;
    const std::size_t luma = std::size_t(sw) * sh;
    const std::size_t src_chroma = std::size_t(scw) * sch;
    const std::size_t dst_chroma = std::size_t(dcw) * dch;
    planes.resize(luma + 2 * src_chroma + 2 * dst_chroma);
    std::uint8_t* const py = planes.data();
    std::uint8_t* const pu = py + luma;
    std::uint8_t* const pv = pu + src_chroma;
    std::uint8_t* const du = pv + src_chroma;
    std::uint8_t* const dv = du + dst_chroma;

    const auto convert = [&](int first, int rows) {
        const std::ptrdiff_t c = first / 2;
        return libyuv::ARGBToI420(bgra + std::ptrdiff_t{first} * bgra_stride, bgra_stride,
                                  py + std::ptrdiff_t{first} * sw, sw, pu + c * scw, scw, pv + c * scw, scw, sw,
                                  rows) == 0;
    };
    const auto scale_luma = [&](int first, int rows, int to, int count) {
        libyuv::ScalePlane(py + std::ptrdiff_t{first} * sw, sw, sw, rows, y + std::ptrdiff_t{to} * y_stride, y_stride,
                           width, count, kScaleFilter);
    };
    const auto scale_chroma = [&](std::uint8_t* src, std::uint8_t* dst, int first, int rows, int to, int count) {
        libyuv::ScalePlane(src + std::ptrdiff_t{first} * scw, scw, scw, rows, dst + std::ptrdiff_t{to} * dcw, dcw, dcw,
                           count, kScaleFilter);
    };
    const auto interleave = [&](int to, int count) {
        libyuv::MergeUVPlane(du + std::ptrdiff_t{to} * dcw, dcw, dv + std::ptrdiff_t{to} * dcw, dcw,
                             uv + std::ptrdiff_t{to} * uv_stride, uv_stride, dcw, count);
    };

    const int unit = pool != nullptr ? exact_band_unit(sh, height) : 0;
    if (unit > 0) {
        const int unit_rows = static_cast<int>(std::int64_t{unit} * height / sh);
        std::atomic<bool> ok{true};
        pool->for_bands(sh / unit, 1, [&](int first_unit, int units) {
            const int first = first_unit * unit, rows = units * unit;
            const int to = first_unit * unit_rows, count = units * unit_rows;
            if (!convert(first, rows)) {
                ok.store(false, std::memory_order_relaxed);
                return;
            }
            scale_luma(first, rows, to, count);
            scale_chroma(pu, du, first / 2, rows / 2, to / 2, count / 2);
            scale_chroma(pv, dv, first / 2, rows / 2, to / 2, count / 2);
            interleave(to / 2, count / 2);
        });
        return ok.load(std::memory_order_relaxed);
    }
    if (!by_bands(sh, pool, [&](int first, int rows) { return convert(first, rows); })) return false;
    const auto scale_plane = [&](int plane) {
        if (plane == 0) scale_luma(0, sh, 0, height);
        if (plane == 1) scale_chroma(pu, du, 0, sch, 0, dch);
        if (plane == 2) scale_chroma(pv, dv, 0, sch, 0, dch);
    };
    if (pool != nullptr) {
        pool->for_bands(3, 1, [&](int first, int count) {
            for (int plane = first; plane < first + count; ++plane) scale_plane(plane);
        });
    } else {
        for (int plane = 0; plane < 3; ++plane) scale_plane(plane);
    }
    interleave(0, dch);
    return true;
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
