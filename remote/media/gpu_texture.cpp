#include "remote/media/gpu_texture.hpp"

#include <stdexcept>

#include "remote/common/fresh_memory.hpp"

namespace remote::media {

std::uint32_t texture_pixel_bytes(TextureFormat format) noexcept {
    switch (format) {
        case TextureFormat::rgba16_float:
            return 8;
        case TextureFormat::bgra8:
            return 4;
        case TextureFormat::nv12:
            return 1;
    }
    return 0;
}

GpuTexture::GpuTexture(const TextureDesc& desc, std::uint64_t device_id)
    : desc_(desc),
      device_id_(device_id),
      row_pitch_(desc.width * texture_pixel_bytes(desc.format)),
      chroma_offset_(desc.format == TextureFormat::nv12 ? std::size_t{row_pitch_} * desc.height : 0) {
    const std::size_t rows = desc.format == TextureFormat::nv12 ? std::size_t{desc.height} + desc.height / 2
                                                                 : std::size_t{desc.height};
    slice_bytes_ = rows * row_pitch_;
    pixels_.resize(slice_bytes_ * desc.array_size);
}

std::span<std::uint8_t> GpuTexture::slice(std::uint32_t subresource) {
    if (subresource >= desc_.array_size) throw std::out_of_range("Texture subresource out of range");
    return std::span(pixels_).subspan(slice_bytes_ * subresource, slice_bytes_);
}

std::span<const std::uint8_t> GpuTexture::slice(std::uint32_t subresource) const {
    if (subresource >= desc_.array_size) throw std::out_of_range("Texture subresource out of range");
    return std::span(pixels_).subspan(slice_bytes_ * subresource, slice_bytes_);
}

}  // namespace remote::media
