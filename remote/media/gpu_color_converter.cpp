#include "remote/media/gpu_color_converter.hpp"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "remote/common/band_pool.hpp"
#include "remote/common/errors.hpp"
#include "remote/media/yuv_bands.hpp"

namespace remote::media {
namespace {

constexpr std::uint32_t kMaxDimension = 8192;

bool in_range(std::uint32_t v) { return v >= 1 && v <= kMaxDimension; }

void check_yuv(int result) {
    if (result != 0) throw_errno_failure("GPU video conversion blit", EINVAL);
}

// libyuv's packed (ARGB and UV) scalers bias constant areas by a code or two
// at fractional ratios, so pictures are scaled one plane at a time.
constexpr libyuv::FilterMode kFilter = libyuv::kFilterBilinear;

struct Bgra {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

struct Nv12 {
    const std::uint8_t* y = nullptr;
    int y_stride = 0;
    const std::uint8_t* uv = nullptr;
    int uv_stride = 0;
    int width = 0;
    int height = 0;
};

int chroma_width(int width) { return (width + 1) / 2; }
int chroma_height(int height) { return (height + 1) / 2; }

void scale_bgra(const Bgra& src, std::uint8_t* dst, int dst_stride, int width, int height) {
    const std::size_t src_plane = std::size_t(src.width) * src.height;
    const std::size_t dst_plane = std::size_t(width) * height;
    std::vector<std::uint8_t> planes(4 * (src_plane + dst_plane));
    std::uint8_t* s[4];
    std::uint8_t* d[4];
    for (int i = 0; i < 4; ++i) {
        s[i] = planes.data() + i * src_plane;
        d[i] = planes.data() + 4 * src_plane + i * dst_plane;
    }
    libyuv::SplitARGBPlane(src.data, src.stride, s[0], src.width, s[1], src.width, s[2], src.width, s[3], src.width,
                           src.width, src.height);
    for (int i = 0; i < 4; ++i)
        libyuv::ScalePlane(s[i], src.width, src.width, src.height, d[i], width, width, height, kFilter);
    libyuv::MergeARGBPlane(d[0], width, d[1], width, d[2], width, d[3], width, dst, dst_stride, width, height);
}

// An owned NV12 picture.
class Nv12Buffer {
public:
    Nv12 scale_from(const Nv12& src, int width, int height) {
        allocate(width, height);
        scale(src, bytes_.data(), width, bytes_.data() + luma_, uv_stride_, width, height);
        return view(width, height);
    }

    static void scale(const Nv12& src, std::uint8_t* y, int y_stride, std::uint8_t* uv, int uv_stride, int width,
                      int height) {
        libyuv::ScalePlane(src.y, src.y_stride, src.width, src.height, y, y_stride, width, height, kFilter);
        const int scw = chroma_width(src.width), sch = chroma_height(src.height);
        const int dcw = chroma_width(width), dch = chroma_height(height);
        const std::size_t src_plane = std::size_t(scw) * sch;
        const std::size_t dst_plane = std::size_t(dcw) * dch;
        std::vector<std::uint8_t> planes(2 * (src_plane + dst_plane));
        std::uint8_t* su = planes.data();
        std::uint8_t* sv = su + src_plane;
        std::uint8_t* du = sv + src_plane;
        std::uint8_t* dv = du + dst_plane;
        libyuv::SplitUVPlane(src.uv, src.uv_stride, su, scw, sv, scw, scw, sch);
        libyuv::ScalePlane(su, scw, scw, sch, du, dcw, dcw, dch, kFilter);
        libyuv::ScalePlane(sv, scw, scw, sch, dv, dcw, dcw, dch, kFilter);
        libyuv::MergeUVPlane(du, dcw, dv, dcw, uv, uv_stride, dcw, dch);
    }

private:
    void allocate(int width, int height) {
        luma_ = std::size_t(width) * height;
        uv_stride_ = chroma_width(width) * 2;
        bytes_.resize(luma_ + std::size_t(uv_stride_) * chroma_height(height));
    }
    Nv12 view(int width, int height) const {
        return {bytes_.data(), width, bytes_.data() + luma_, uv_stride_, width, height};
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t luma_ = 0;
    int uv_stride_ = 0;
};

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

    const GpuTexture& in_texture = *frame.texture;
    GpuFrame result;
    result.texture = write(in_texture.slice(frame.subresource).data(), static_cast<int>(in_texture.row_pitch()),
                           in_texture.chroma_offset(), input, output, shared);
    result.keep_alive = frame.keep_alive;
    result.subresource = 0;
    result.width = output_width_;
    result.height = output_height_;
    result.time = frame.time;
    return result;
}

GpuFrame GpuColorConverter::to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t row_pitch, std::int64_t time) {
    if (row_pitch < std::size_t{input_width_} * 4 ||
        bgra.size() < std::size_t{row_pitch} * (input_height_ - 1) + std::size_t{input_width_} * 4)
        throw std::invalid_argument("GPU color input does not match the fixed geometry");
    if (output_width_ % 2 != 0 || output_height_ % 2 != 0)
        throw std::invalid_argument("NV12 GPU dimensions must be even");
    GpuFrame result;
    result.texture =
        write(bgra.data(), static_cast<int>(row_pitch), 0, TextureFormat::bgra8, TextureFormat::nv12, false);
    result.width = output_width_;
    result.height = output_height_;
    result.time = time;
    return result;
}

std::shared_ptr<GpuTexture> GpuColorConverter::write(const std::uint8_t* src, int in_stride,
                                                     std::size_t in_chroma_offset, TextureFormat input,
                                                     TextureFormat output, bool shared) {
    TextureDesc out_desc;
    out_desc.width = output_width_;
    out_desc.height = output_height_;
    out_desc.format = output;
    out_desc.bind_flags = texture_bind::render_target | texture_bind::shader_resource;
    out_desc.shared = shared;
    // Every output is written whole: a texture no earlier frame holds any more is reused.
    auto out_texture = outputs_.take(*device_, out_desc, "Create GPU video conversion output");

    const int in_w = static_cast<int>(input_width_);
    const int in_h = static_cast<int>(input_height_);
    const int out_w = static_cast<int>(output_width_);
    const int out_h = static_cast<int>(output_height_);
    const std::span<std::uint8_t> dst = out_texture->slice(0);
    const int dst_stride = static_cast<int>(out_texture->row_pitch());
    std::uint8_t* const dst_uv = dst.data() + out_texture->chroma_offset();

    if (input == TextureFormat::nv12 && rotation_ == kRotationIdentity) {
        // NV12 to BGRA: scale in NV12, then convert.
        Nv12 picture{src, in_stride, src + in_chroma_offset, in_stride, in_w, in_h};
        Nv12Buffer scaled;
        if (in_w != out_w || in_h != out_h) picture = scaled.scale_from(picture, out_w, out_h);
        check_yuv(libyuv::NV12ToARGB(picture.y, picture.y_stride, picture.uv, picture.uv_stride, dst.data(),
                                     dst_stride, out_w, out_h));
    } else {
        // Source as BGRA, turned upright.
        std::vector<std::uint8_t> unpacked;
        Bgra picture{src, in_stride, in_w, in_h};
        if (input == TextureFormat::nv12) {
            unpacked.resize(std::size_t{input_width_} * input_height_ * 4);
            check_yuv(libyuv::NV12ToARGB(src, in_stride, src + in_chroma_offset, in_stride,
                                         unpacked.data(), in_w * 4, in_w, in_h));
            picture = {unpacked.data(), in_w * 4, in_w, in_h};
        }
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
        const bool same_size = picture.width == out_w && picture.height == out_h;
        if (output == TextureFormat::bgra8) {
            if (same_size) {
                for (int y = 0; y < out_h; ++y)
                    std::memcpy(dst.data() + std::size_t(y) * dst_stride,
                                picture.data + std::size_t(y) * picture.stride, std::size_t(out_w) * 4);
            } else {
                scale_bgra(picture, dst.data(), dst_stride, out_w, out_h);
            }
        } else if (same_size) {
            if (!convert_bgra_to_nv12(picture.data, picture.stride, dst.data(), dst_stride, dst_uv, dst_stride,
                                      out_w, out_h, band_pool_for(out_h)))
                check_yuv(-1);
        } else {
            if (!scale_bgra_to_nv12(picture.data, picture.stride, picture.width, picture.height, dst.data(), dst_stride,
                                    dst_uv, dst_stride, out_w, out_h, planes_,
                                    band_pool_for(std::max(picture.height, out_h))))
                check_yuv(-1);
        }
    }
    device_->record_write(*out_texture);
    return out_texture;
}

}  // namespace remote::media
