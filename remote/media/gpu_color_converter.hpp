#pragma once
// Colour conversion between the pipeline's picture formats for one fixed
// pair of sizes: BGRA to NV12 with scaling (encoder input), NV12 to BGRA
// (decoded pictures) and BGRA to BGRA with a fixed rotation (a rotated
// display's picture turned upright). BT.601 limited range for NV12, full
// range for BGRA.

#include <cstdint>
#include <span>
#include <vector>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"

namespace remote::media {

// Display rotation values: 1 identity, 2 rotated 90 degrees, 3 180, 4 270.
// The picture is turned clockwise by that angle.
inline constexpr std::uint32_t kRotationIdentity = 1;
inline constexpr std::uint32_t kRotation90 = 2;
inline constexpr std::uint32_t kRotation180 = 3;
inline constexpr std::uint32_t kRotation270 = 4;

class GpuColorConverter {
public:
    // Every size in 1..8192, else std::invalid_argument "GPU color dimensions
    // must be within 1..8192"; a rotation outside 1..4 gives
    // std::invalid_argument "Unknown desktop rotation". `device` is borrowed
    // and must outlive the converter.
    GpuColorConverter(GpuDevice& device, std::uint32_t input_width, std::uint32_t input_height,
                      std::uint32_t output_width, std::uint32_t output_height,
                      std::uint32_t rotation = kRotationIdentity);
    GpuColorConverter(GpuColorConverter&&) noexcept = default;
    GpuColorConverter& operator=(GpuColorConverter&&) noexcept = default;
    GpuColorConverter(const GpuColorConverter&) = delete;
    GpuColorConverter& operator=(const GpuColorConverter&) = delete;

    // Each returns a new frame on a texture of the output size that no other
    // frame holds (one made earlier by this converter when its frames are
    // gone), with the input's keep-alive and time; the input is left untouched.
    GpuFrame to_nv12(const GpuFrame& frame);
    GpuFrame to_bgra(const GpuFrame& frame, bool shared);
    GpuFrame rotate(const GpuFrame& frame);
    // NV12 from a BGRA picture of the input size in plain memory (a capture
    // buffer), rows `row_pitch` bytes apart; the fourth byte of a pixel is
    // not read. The frame gets `time` and no keep-alive. std::invalid_argument
    // "GPU color input does not match the fixed geometry" when the bytes do
    // not hold the picture.
    GpuFrame to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t row_pitch, std::int64_t time);

    std::uint32_t input_width() const noexcept { return input_width_; }
    std::uint32_t input_height() const noexcept { return input_height_; }
    std::uint32_t output_width() const noexcept { return output_width_; }
    std::uint32_t output_height() const noexcept { return output_height_; }

private:
    GpuFrame convert(const GpuFrame& frame, TextureFormat input, TextureFormat output, bool shared);
    // Writes a new output texture from input pixels already checked.
    std::shared_ptr<GpuTexture> write(const std::uint8_t* src, int in_stride, std::size_t in_chroma_offset,
                                      TextureFormat input, TextureFormat output, bool shared);

    GpuDevice* device_;
    std::uint32_t input_width_;
    std::uint32_t input_height_;
    std::uint32_t output_width_;
    std::uint32_t output_height_;
    std::uint32_t rotation_;
    TextureRecycler outputs_;
    FreshBytes planes_;  // the scaled BGRA to NV12 path's planes
};

}  // namespace remote::media
