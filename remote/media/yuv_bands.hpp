#pragma once
// The per-frame 4:2:0 conversions of the capture and presentation paths,
// split into horizontal bands of even row counts on a BandPool when one is
// given. The bands write disjoint rows with the same row functions as one
// whole-picture call, so the result is the same bytes either way.

#include <cstdint>

#include "remote/common/band_pool.hpp"

namespace remote::media {

// BGRA (B, G, R, A in memory) to NV12, BT.601 limited range. False when the
// converter refuses the geometry.
bool convert_bgra_to_nv12(const std::uint8_t* bgra, int bgra_stride, std::uint8_t* y, int y_stride,
                          std::uint8_t* uv, int uv_stride, int width, int height, BandPool* pool);

// BGRA to I420 (three planes), BT.601 limited range.
bool convert_bgra_to_i420(const std::uint8_t* bgra, int bgra_stride, std::uint8_t* y, int y_stride, std::uint8_t* u,
                          int u_stride, std::uint8_t* v, int v_stride, int width, int height, BandPool* pool);

// Bilinear scale of an I420 picture (three planes, chroma at half size
// rounded up). With a pool, by bands where every band samples the source as
// one whole-plane scale does (see the definition), else the three planes side
// by side; the result is the same bytes either way.
void scale_i420(const std::uint8_t* y, int y_stride, const std::uint8_t* u, int u_stride, const std::uint8_t* v,
                int v_stride, int src_width, int src_height, std::uint8_t* dst_y, int dst_y_stride, std::uint8_t* dst_u,
                int dst_u_stride, std::uint8_t* dst_v, int dst_v_stride, int width, int height, BandPool* pool);

// NV12 to RGBA (R, G, B, A in memory, alpha 255), BT.601 limited range.
bool convert_nv12_to_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* uv, int uv_stride,
                          std::uint8_t* rgba, int rgba_stride, int width, int height, BandPool* pool);

}  // namespace remote::media
