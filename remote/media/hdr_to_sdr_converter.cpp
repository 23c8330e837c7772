#include "remote/media/hdr_to_sdr_converter.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "remote/common/errors.hpp"
#include "remote/media/half_float.hpp"

namespace remote::media {
namespace {

// max(c, 0) as the shader computes it: NaN becomes 0.
float cut_negative(float c) { return c > 0.0f ? c : 0.0f; }

float srgb_encode(float c) {
    return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// Float to UNORM8 as the output merger stores it: NaN is 0, then saturate,
// scale and round to nearest.
std::uint8_t to_unorm8(float c) {
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 255;
    return static_cast<std::uint8_t>(c * 255.0f + 0.5f);
}

}  // namespace

HdrToSdrConverter::Rgb HdrToSdrConverter::tone_map(float r, float g, float b, float white_scale) noexcept {
    r = cut_negative(r / white_scale);
    g = cut_negative(g / white_scale);
    b = cut_negative(b / white_scale);
    const float peak = std::max({r, g, b});
    if (peak > 0.75f) {
        const float mapped = 0.75f + 0.25f * (1.0f - std::exp(-4.0f * (peak - 0.75f)));
        const float factor = mapped / peak;
        r *= factor;
        g *= factor;
        b *= factor;
    }
    return {srgb_encode(r), srgb_encode(g), srgb_encode(b)};
}

GpuFrame HdrToSdrConverter::convert(const GpuFrame& frame, float white_scale) {
    if (!frame.texture || !std::isfinite(white_scale) || !(white_scale > 0.0f))
        throw std::invalid_argument("HDR conversion requires a texture and positive SDR white level");
    const TextureDesc& in_desc = frame.texture->desc();
    if (in_desc.format != TextureFormat::rgba16_float || in_desc.mip_levels != 1 || in_desc.array_size != 1 ||
        in_desc.sample_count != 1 || in_desc.width != frame.width || in_desc.height != frame.height ||
        (in_desc.bind_flags & texture_bind::shader_resource) == 0 || frame.subresource != 0)
        throw std::invalid_argument("HDR conversion requires a single scRGB FP16 shader texture");
    // A view of a texture can only be made on the device that owns it.
    if (frame.texture->device_id() != device_->id()) throw_errno_failure("Create HDR source view", EINVAL);

    TextureDesc out_desc = in_desc;
    out_desc.format = TextureFormat::bgra8;
    out_desc.usage = TextureUsage::default_usage;
    out_desc.bind_flags = texture_bind::render_target | texture_bind::shader_resource;
    out_desc.shared = false;
    auto out_texture = device_->create_texture(out_desc, "Create HDR-to-SDR output");

    const std::span<const std::uint8_t> src = frame.texture->slice(0);
    const std::span<std::uint8_t> dst = out_texture->slice(0);
    const std::size_t src_pitch = frame.texture->row_pitch();
    const std::size_t dst_pitch = out_texture->row_pitch();
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        const std::uint8_t* in = src.data() + y * src_pitch;
        std::uint8_t* out = dst.data() + y * dst_pitch;
        for (std::uint32_t x = 0; x < frame.width; ++x, in += 8, out += 4) {
            std::uint16_t half[4];
            std::memcpy(half, in, sizeof half);
            const Rgb c = tone_map(half_to_float(half[0]), half_to_float(half[1]), half_to_float(half[2]), white_scale);
            out[0] = to_unorm8(c.b);
            out[1] = to_unorm8(c.g);
            out[2] = to_unorm8(c.r);
            out[3] = 255;
        }
    }
    device_->record_write(*out_texture);

    GpuFrame result;
    result.texture = std::move(out_texture);
    result.keep_alive = frame.keep_alive;
    result.subresource = 0;
    result.width = frame.width;
    result.height = frame.height;
    result.time = frame.time;
    return result;
}

}  // namespace remote::media
