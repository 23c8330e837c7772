#pragma once
// Tone maps the FP16 scRGB picture of a display in HDR mode to 8-bit sRGB
// BGRA relative to the display's SDR white level.

#include <cstdint>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"

namespace remote::media {

class HdrToSdrConverter {
public:
    // `device` is borrowed and must outlive the converter.
    explicit HdrToSdrConverter(GpuDevice& device) : device_(&device) {}
    HdrToSdrConverter(HdrToSdrConverter&&) noexcept = default;
    HdrToSdrConverter& operator=(HdrToSdrConverter&&) noexcept = default;
    HdrToSdrConverter(const HdrToSdrConverter&) = delete;
    HdrToSdrConverter& operator=(const HdrToSdrConverter&) = delete;

    // FP16 input, BGRA output of the same size with the input's keep-alive and
    // time. `white_scale` is GpuDevice::sdr_white_scale of the captured
    // display. Refusals are std::invalid_argument:
    //   "HDR conversion requires a texture and positive SDR white level"
    //   "HDR conversion requires a single scRGB FP16 shader texture"
    GpuFrame convert(const GpuFrame& frame, float white_scale);

    // The tone curve of one linear channel triple, as sRGB-encoded values in
    // 0..1 (red, green, blue).
    struct Rgb {
        float r, g, b;
    };
    static Rgb tone_map(float r, float g, float b, float white_scale) noexcept;

private:
    GpuDevice* device_;
};

}  // namespace remote::media
