#pragma once
// A texture of the CPU-backed GPU layer. It keeps the description a Direct3D
// texture would have (format, size, mip and array counts, bind flags, usage,
// shared flag) and the device that made it, so that every contract check on
// textures still refuses what it must. Pixels live in memory: one buffer per
// array slice holding mip level 0.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "remote/common/fresh_memory.hpp"

namespace remote::media {

// Values of the matching DXGI formats.
enum class TextureFormat : std::uint32_t {
    rgba16_float = 10,  // R16G16B16A16_FLOAT: linear scRGB, 8 bytes a pixel
    bgra8 = 87,         // B8G8R8A8_UNORM: 4 bytes a pixel (blue, green, red, alpha)
    nv12 = 103,         // NV12: luma rows, then interleaved U, V rows of half height
};

enum class TextureUsage : std::uint32_t {
    default_usage = 0,  // GPU read and write
    staging = 3,        // CPU readback
};

// Bind flags (values of D3D11_BIND_FLAG).
namespace texture_bind {
inline constexpr std::uint32_t shader_resource = 0x8;
inline constexpr std::uint32_t render_target = 0x20;
inline constexpr std::uint32_t decoder = 0x200;
inline constexpr std::uint32_t video_encoder = 0x400;
}  // namespace texture_bind

struct TextureDesc {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t mip_levels = 1;
    std::uint32_t array_size = 1;
    TextureFormat format = TextureFormat::bgra8;
    std::uint32_t sample_count = 1;
    TextureUsage usage = TextureUsage::default_usage;
    std::uint32_t bind_flags = 0;
    bool shared = false;  // may be opened by another device
};

// Bytes a pixel of plane 0 (luma for NV12).
std::uint32_t texture_pixel_bytes(TextureFormat format) noexcept;

class GpuTexture {
public:
    // Made by GpuDevice::create_texture, which checks the description.
    GpuTexture(const TextureDesc& desc, std::uint64_t device_id);
    GpuTexture(const GpuTexture&) = delete;
    GpuTexture& operator=(const GpuTexture&) = delete;

    const TextureDesc& desc() const noexcept { return desc_; }
    // The device that created the texture (GpuDevice::id).
    std::uint64_t device_id() const noexcept { return device_id_; }

    // Bytes per row of every plane.
    std::uint32_t row_pitch() const noexcept { return row_pitch_; }
    // Offset of NV12's chroma rows inside a slice (row_pitch * height); 0 otherwise.
    std::size_t chroma_offset() const noexcept { return chroma_offset_; }

    // The pixels of one array slice (mip level 0). Throws std::out_of_range
    // for a subresource past the array size.
    std::span<std::uint8_t> slice(std::uint32_t subresource);
    std::span<const std::uint8_t> slice(std::uint32_t subresource) const;

    // Fence value of the last work that wrote the texture (0: none).
    std::uint64_t ready_value() const noexcept { return ready_value_.load(std::memory_order_acquire); }
    void set_ready_value(std::uint64_t value) noexcept { ready_value_.store(value, std::memory_order_release); }

private:
    TextureDesc desc_;
    std::uint64_t device_id_;
    std::uint32_t row_pitch_;
    std::size_t chroma_offset_;
    std::size_t slice_bytes_;
    FreshBytes pixels_;  // array_size slices, back to back
    std::atomic<std::uint64_t> ready_value_{0};
};

}  // namespace remote::media
