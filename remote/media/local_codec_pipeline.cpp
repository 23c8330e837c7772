#include "remote/media/local_codec_pipeline.hpp"

namespace remote::media {

LocalCodecPipeline::LocalCodecPipeline(GpuDevice& device, std::uint32_t width, std::uint32_t height,
                                       std::uint32_t fps, std::uint32_t bitrate)
    : encoder_(device, width, height, fps, bitrate), decoder_(device, encoder_.format()) {}

std::vector<GpuFrame> LocalCodecPipeline::decode(std::vector<EncodedPacket> packets) {
    std::vector<GpuFrame> out;
    for (auto& packet : packets) {
        auto frames = decoder_.submit(packet);
        for (auto& frame : frames) out.push_back(std::move(frame));
        packet = EncodedPacket{};
    }
    return out;
}

std::vector<GpuFrame> LocalCodecPipeline::submit(const GpuFrame& frame) { return decode(encoder_.submit(frame)); }

std::vector<GpuFrame> LocalCodecPipeline::poll() { return decode(encoder_.poll()); }

std::vector<GpuFrame> LocalCodecPipeline::drain() {
    if (drained_) return {};
    drained_ = true;
    auto out = decode(encoder_.drain());
    for (auto& frame : decoder_.drain()) out.push_back(std::move(frame));
    return out;
}

}  // namespace remote::media
