#pragma once
// The software codec path of the local preview: an H.264 encoder (libx264)
// and decoder (libavcodec) joined back to back, tight NV12 CpuFrames in and out.

#include <cstdint>
#include <memory>
#include <vector>

#include "remote/media/cpu_frame.hpp"

namespace remote::media {

class SoftwareH264Codec {
public:
    // Even width 48..4096, even height 48..2304, fps and bitrate not 0, else
    // std::invalid_argument "H.264 requires even dimensions 48..4096 x
    // 48..2304 and positive fps/bitrate".
    SoftwareH264Codec(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
    ~SoftwareH264Codec();  // the decoder is released before the encoder
    SoftwareH264Codec(SoftwareH264Codec&&) noexcept;
    SoftwareH264Codec& operator=(SoftwareH264Codec&&) noexcept;
    SoftwareH264Codec(const SoftwareH264Codec&) = delete;
    SoftwareH264Codec& operator=(const SoftwareH264Codec&) = delete;

    // Encodes one tight NV12 frame and returns the frames decoded so far.
    // std::logic_error "Cannot submit frames after H.264 drain";
    // std::invalid_argument "Input frame does not match the negotiated tight NV12 layout".
    std::vector<CpuFrame> submit(const CpuFrame& nv12);
    // The remaining decoded frames; empty when already drained.
    std::vector<CpuFrame> drain();

    std::uint64_t encoded_bytes() const noexcept;
    std::uint64_t encoded_samples() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::media
