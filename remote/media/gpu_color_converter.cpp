#include "remote/media/gpu_color_converter.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "remote/common/errors.hpp"

namespace remote::media {
namespace {

constexpr std::uint32_t kMaxDimension = 8192;

bool in_range(std::uint32_t v) { return v >= 1 && v <= kMaxDimension; }

// A BGRA picture in memory (borrowed or owned).
struct Picture {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

void check_yuv(int result) {
    if (result != 0) throw_errno_failure("GPU video conversion blit", EINVAL);
}

}  // namespace

GpuColorConverter::GpuColorConverter(GpuDevice& device, std::uint32_t input_width, std::uint32_t input_height,
                                     std::uint32_t output_width, std::uint32_t output_height,
                                     std::uint32_t rotation)
    : device_(&device),
      input_width_(input_width),
      input_height_(input_height),
      output_width_(output_width),
      output_height_(output_height),
      rotation_(rotation) {
    if (!in_range(input_width) || !in_range(input_height) || !in_range(output_width) || !in_range(output_height))
        throw std::invalid_argument("GPU color dimensions must be within 1..8192");
    if (rotation < kRotationIdentity || rotation > kRotation270)
        throw std::invalid_argument("Unknown desktop rotation");
}

GpuFrame GpuColorConverter::to_nv12(const GpuFrame& frame) {
    return convert(frame, TextureFormat::bgra8, TextureFormat::nv12, false);
}

GpuFrame GpuColorConverter::to_bgra(const GpuFrame& frame, bool shared) {
    return convert(frame, TextureFormat::nv12, TextureFormat::bgra8, shared);
}

GpuFrame GpuColorConverter::rotate(const GpuFrame& frame) {
    return convert(frame, TextureFormat::bgra8, TextureFormat::bgra8, false);
}

GpuFrame GpuColorConverter::convert(const GpuFrame& frame, TextureFormat input, TextureFormat output,
                                    bool shared) {
    if (!frame.texture || frame.width != input_width_ || frame.height != input_height_)
        throw std::invalid_argument("GPU color input does not match the fixed geometry");
    if ((input == TextureFormat::nv12 && (input_width_ % 2 != 0 || input_height_ % 2 != 0)) ||
        (output == TextureFormat::nv12 && (output_width_ % 2 != 0 || output_height_ % 2 != 0)))
        throw std::invalid_argument("NV12 GPU dimensions must be even");
    const TextureDesc& in_desc = frame.texture->desc();
    if (in_desc.format != input || in_desc.width < input_width_ || in_desc.height < input_height_ ||
        in_desc.mip_levels != 1 || frame.subresource >= in_desc.array_size)
        throw std::invalid_argument("GPU color input has an incompatible texture or subresource");
    // A view of a texture can only be made on the device that owns it.
    if (frame.texture->device_id() != device_->id())
        throw_errno_failure("Create video processor input view", EINVAL);

    TextureDesc out_desc;
    out_desc.width = output_width_;
    out_desc.height = output_height_;
    out_desc.format = output;
    out_desc.bind_flags = texture_bind::render_target | texture_bind::shader_resource;
    out_desc.shared = shared;
    auto out_texture = device_->create_texture(out_desc, "Create GPU video conversion output");

    const GpuTexture& in_texture = *frame.texture;
    const std::span<const std::uint8_t> src = in_texture.slice(frame.subresource);
    const int in_w = static_cast<int>(input_width_);
    const int in_h = static_cast<int>(input_height_);
    const int out_w = static_cast<int>(output_width_);
    const int out_h = static_cast<int>(output_height_);

    // Source rectangle as BGRA.
    std::vector<std::uint8_t> unpacked;
    Picture picture{src.data(), static_cast<int>(in_texture.row_pitch()), in_w, in_h};
    if (input == TextureFormat::nv12) {
        unpacked.resize(std::size_t{input_width_} * input_height_ * 4);
        check_yuv(libyuv::NV12ToARGB(src.data(), picture.stride, src.data() + in_texture.chroma_offset(),
                                     picture.stride, unpacked.data(), in_w * 4, in_w, in_h));
        picture = {unpacked.data(), in_w * 4, in_w, in_h};
    }

    // Rotation of the stream, clockwise.
    std::vector<std::uint8_t> rotated;
    if (rotation_ != kRotationIdentity) {
        const bool quarter = rotation_ == kRotation90 || rotation_ == kRotation270;
        const int rw = quarter ? picture.height : picture.width;
        const int rh = quarter ? picture.width : picture.height;
        const libyuv::RotationMode mode = rotation_ == kRotation90    ? libyuv::kRotate90
                                          : rotation_ == kRotation180 ? libyuv::kRotate180
                                                                      : libyuv::kRotate270;
        rotated.resize(std::size_t(rw) * rh * 4);
        check_yuv(libyuv::ARGBRotate(picture.data, picture.stride, rotated.data(), rw * 4, picture.width,
                                     picture.height, mode));
        picture = {rotated.data(), rw * 4, rw, rh};
    }

    std::span<std::uint8_t> dst = out_texture->slice(0);
    const int dst_stride = static_cast<int>(out_texture->row_pitch());
    if (output == TextureFormat::bgra8) {
        if (picture.width == out_w && picture.height == out_h) {
            for (int y = 0; y < out_h; ++y)
                std::memcpy(dst.data() + std::size_t(y) * dst_stride, picture.data + std::size_t(y) * picture.stride,
                            std::size_t(out_w) * 4);
        } else {
            check_yuv(libyuv::ARGBScale(picture.data, picture.stride, picture.width, picture.height, dst.data(),
                                        dst_stride, out_w, out_h, libyuv::kFilterBilinear));
        }
    } else {
        std::vector<std::uint8_t> scaled;
        if (picture.width != out_w || picture.height != out_h) {
            scaled.resize(std::size_t(out_w) * out_h * 4);
            check_yuv(libyuv::ARGBScale(picture.data, picture.stride, picture.width, picture.height, scaled.data(),
                                        out_w * 4, out_w, out_h, libyuv::kFilterBilinear));
            picture = {scaled.data(), out_w * 4, out_w, out_h};
        }
        check_yuv(libyuv::ARGBToNV12(picture.data, picture.stride, dst.data(), dst_stride,
                                     dst.data() + out_texture->chroma_offset(), dst_stride, out_w, out_h));
    }
    device_->record_write(*out_texture);

    GpuFrame result;
    result.texture = std::move(out_texture);
    result.keep_alive = frame.keep_alive;
    result.subresource = 0;
    result.width = output_width_;
    result.height = output_height_;
    result.time = frame.time;
    return result;
}

}  // namespace remote::media
