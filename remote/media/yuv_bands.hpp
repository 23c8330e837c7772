#pragma once
// The per-frame 4:2:0 conversions of the capture and presentation paths,
// split into horizontal bands of even row counts on a BandPool when one is
// given. The bands write disjoint rows with the same row functions as one
// whole-picture call, so the result is the same bytes either way.

#include <cstdint>

#include "remote/common/band_pool.hpp"
#include "remote/common/fresh_memory.hpp"

namespace remote::media {

// BGRA (B, G, R, A in memory) to NV12, BT.601 limited range. False when the
// converter refuses the geometry.
bool convert_bgra_to_nv12(const std::uint8_t* bgra, int bgra_stride, std::uint8_t* y, int y_stride,
                          std::uint8_t* uv, int uv_stride, int width, int height, BandPool* pool);

// BGRA to NV12 at another size: converted to I420 at the source size in
// `planes` (kept by the caller, as every picture needs them at the same
// sizes), each plane scaled bilinear, the chroma interleaved. With a pool:
// where every band of the scale samples the source as one whole-plane scale
// does (see the definition), each band converts, scales and interleaves its
// own rows in one pass; otherwise the conversion runs by bands and the three
// planes are scaled side by side. False when the converter refuses the
// geometry.
bool scale_bgra_to_nv12(const std::uint8_t* bgra, int bgra_stride, int source_width, int source_height, std::uint8_t* y,
                        int y_stride, std::uint8_t* uv, int uv_stride, int width, int height, FreshBytes& planes,
                        BandPool* pool);

// NV12 to RGBA (R, G, B, A in memory, alpha 255), BT.601 limited range.
bool convert_nv12_to_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* uv, int uv_stride,
                          std::uint8_t* rgba, int rgba_stride, int width, int height, BandPool* pool);

}  // namespace remote::media
