#pragma once
// The local preview's codec path: the host encoder and the viewer decoder on
// one GPU device, every encoded packet going straight into the decoder, so
// that capture, conversion, encoding and decoding can be measured without a
// network.

#include <cstdint>
#include <string>
#include <vector>

#include "remote/media/dxva_h264_decoder.hpp"
#include "remote/media/hardware_h264_encoder.hpp"

namespace remote::media {

class LocalCodecPipeline {
public:
    // Opens the encoder, then the decoder with the encoder's format. Raises
    // whatever either raises. `device` is borrowed.
    LocalCodecPipeline(GpuDevice& device, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       std::uint32_t bitrate);
    LocalCodecPipeline(LocalCodecPipeline&&) noexcept = default;
    LocalCodecPipeline& operator=(LocalCodecPipeline&&) noexcept = default;
    LocalCodecPipeline(const LocalCodecPipeline&) = delete;
    LocalCodecPipeline& operator=(const LocalCodecPipeline&) = delete;

    std::vector<GpuFrame> submit(const GpuFrame& frame);
    std::vector<GpuFrame> poll();
    // Ends both streams; only the first call does anything.
    std::vector<GpuFrame> drain();

    const std::string& encoder_name() const noexcept { return encoder_.name(); }
    const std::string& decoder_name() const noexcept { return decoder_.name(); }
    std::uint64_t encoded_bytes() const noexcept { return encoder_.encoded_bytes(); }
    std::uint64_t encoded_packets() const noexcept { return encoder_.encoded_packets(); }
    std::uint64_t decoded_frames() const noexcept { return decoder_.decoded_frames(); }

private:
    std::vector<GpuFrame> decode(std::vector<EncodedPacket> packets);

    // Declared in this order so that the decoder is destroyed first.
    HardwareH264Encoder encoder_;
    DxvaH264Decoder decoder_;
    bool drained_ = false;
};

}  // namespace remote::media
