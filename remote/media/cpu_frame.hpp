#pragma once
// Packed CPU pictures of the software path and the CPU conversions between
// them, with BT.601 limited-range integer formulas.

#include <cstdint>
#include <vector>

namespace remote::media {

// BGRA: 4 bytes a pixel (blue, green, red, alpha), rows of 4 * width bytes.
// NV12: width * height luma bytes, then width * height / 2 bytes of U, V
// pairs (one pair per 2x2 block); rows tight.
struct CpuFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t time = 0;  // media time in 100 ns
    std::vector<std::uint8_t> pixels;
};

// Nearest-neighbour resize: target (x, y) takes source (x * sw / tw, y * sh / th).
// std::invalid_argument "Invalid frame dimensions or packed buffer length" or
// "Invalid resize dimensions".
CpuFrame resize_nearest(const CpuFrame& bgra, std::uint32_t width, std::uint32_t height);

// std::invalid_argument "Invalid frame dimensions or packed buffer length" or
// "NV12 requires even dimensions".
CpuFrame nv12_to_bgra(const CpuFrame& nv12);
CpuFrame bgra_to_nv12(const CpuFrame& bgra);

}  // namespace remote::media
