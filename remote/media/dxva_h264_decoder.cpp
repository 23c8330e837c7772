#include "remote/media/dxva_h264_decoder.hpp"

#include <limits>
#include <stdexcept>

#include "remote/media/annexb_scan.hpp"
#include "remote/media/libav_h264_decoder.hpp"

namespace remote::media {
namespace {

bool contract_holds(const H264Format& f) {
    const auto side_ok = [](std::uint32_t v) { return v >= 48 && v <= 2560 && v % 2 == 0; };
    if (!side_ok(f.width) || !side_ok(f.height)) return false;
    if ((f.width + 15) / 16 * ((f.height + 15) / 16) > 14400) return false;
    if (f.fps != 30 && f.fps != 60 && f.fps != 90 && f.fps != 120 && f.fps != 144) return false;
    if (f.bitrate < 1 || f.bitrate > 32'000'000) return false;
    return f.sequence_header.size() <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

DxvaH264Decoder::DxvaH264Decoder(GpuDevice& device, const H264Format& format)
    : device_(&device), width_(format.width), height_(format.height), name_("libavcodec H.264 decoder") {
    if (!contract_holds(format))
        throw std::invalid_argument("GPU H.264 decoder configuration exceeds its fixed video contract");
    // A header from the peer is checked like every access unit.
    if (!format.sequence_header.empty()) scan_annexb(format.sequence_header);
    decoder_ = std::make_unique<LibavH264Decoder>(width_, height_, format.sequence_header, "Decode H.264 to GPU");
}

DxvaH264Decoder::~DxvaH264Decoder() = default;
DxvaH264Decoder::DxvaH264Decoder(DxvaH264Decoder&&) noexcept = default;
DxvaH264Decoder& DxvaH264Decoder::operator=(DxvaH264Decoder&&) noexcept = default;

void DxvaH264Decoder::append_frame(const AVFrame& picture, std::vector<GpuFrame>& out) {
    // Every picture is written whole: a texture no earlier frame holds any more is reused.
    auto texture = textures_.take(*device_,
                                  {.width = width_,
                                   .height = height_,
                                   .format = TextureFormat::nv12,
                                   .bind_flags = texture_bind::decoder | texture_bind::shader_resource},
                                  "Create decoded NV12 texture");
    auto pixels = texture->slice(0);
    copy_to_nv12(picture, pixels.data(), texture->row_pitch(), pixels.data() + texture->chroma_offset(),
                 texture->row_pitch());
    device_->record_write(*texture);
    const std::int64_t time = picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.best_effort_timestamp;
    out.push_back(GpuFrame{std::move(texture), {}, 0, width_, height_, time});
    ++decoded_frames_;
}

std::vector<GpuFrame> DxvaH264Decoder::submit(const EncodedPacket& packet) {
    if (drained_) throw std::logic_error("Cannot submit H.264 packets after decoder drain");
    if (packet.bytes.empty() || packet.bytes.size() > std::numeric_limits<std::uint32_t>::max() ||
        packet.duration <= 0)
        throw std::invalid_argument("H.264 packet must have bytes and positive media duration");
    scan_annexb(packet.bytes);
    std::vector<GpuFrame> out;
    decoder_->decode(packet.bytes, packet.time, packet.keyframe,
                     [&](const AVFrame& picture) { append_frame(picture, out); });
    return out;
}

std::vector<GpuFrame> DxvaH264Decoder::drain() {
    std::vector<GpuFrame> out;
    if (drained_) return out;
    drained_ = true;
    decoder_->drain([&](const AVFrame& picture) { append_frame(picture, out); });
    return out;
}

}  // namespace remote::media
