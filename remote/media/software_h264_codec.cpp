#include "remote/media/software_h264_codec.hpp"

#include <stdexcept>

#include "remote/media/h264_encoder_backend.hpp"
#include "remote/media/libav_h264_decoder.hpp"

namespace remote::media {

struct SoftwareH264Codec::Impl {
    std::uint32_t width;
    std::uint32_t height;
    std::int64_t frame_duration;
    // Declared before the decoder so that the decoder is destroyed first.
    std::unique_ptr<H264EncoderBackend> encoder;
    LibavH264Decoder decoder;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t encoded_samples = 0;
    bool drained = false;

    Impl(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate)
        : width(w),
          height(h),
          frame_duration(10'000'000 / static_cast<std::int64_t>(fps)),
          encoder(open_libx264_backend({w, h, fps, bitrate})),
          decoder(w, h, {}, "Decode H.264 sample") {}

    void append_decoded(const AVFrame& picture, std::vector<CpuFrame>& out) const {
        CpuFrame frame{width, height, picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.best_effort_timestamp,
                       std::vector<std::uint8_t>(std::size_t{width} * height * 3 / 2)};
        std::uint8_t* luma = frame.pixels.data();
        copy_to_nv12(picture, luma, width, luma + std::size_t{width} * height, width);
        out.push_back(std::move(frame));
    }

    // Moves every packet the encoder has ready into the decoder.
    void pump(std::vector<CpuFrame>& out) {
        while (auto packet = encoder->receive()) {
            encoded_bytes += packet->bytes.size();
            encoded_samples += 1;
            decoder.decode(packet->bytes, packet->time, false,
                           [&](const AVFrame& picture) { append_decoded(picture, out); });
        }
    }
};

SoftwareH264Codec::SoftwareH264Codec(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::uint32_t bitrate) {
    if (width % 2 != 0 || height % 2 != 0 || width < 48 || width > 4096 || height < 48 || height > 2304 ||
        fps == 0 || bitrate == 0)
        throw std::invalid_argument("H.264 requires even dimensions 48..4096 x 48..2304 and positive fps/bitrate");
    impl_ = std::make_unique<Impl>(width, height, fps, bitrate);
}

SoftwareH264Codec::~SoftwareH264Codec() = default;
SoftwareH264Codec::SoftwareH264Codec(SoftwareH264Codec&&) noexcept = default;
SoftwareH264Codec& SoftwareH264Codec::operator=(SoftwareH264Codec&&) noexcept = default;

std::vector<CpuFrame> SoftwareH264Codec::submit(const CpuFrame& nv12) {
    Impl& s = *impl_;
    if (s.drained) throw std::logic_error("Cannot submit frames after H.264 drain");
    const std::size_t luma_bytes = std::size_t{s.width} * s.height;
    if (nv12.width != s.width || nv12.height != s.height || nv12.pixels.size() != luma_bytes * 3 / 2)
        throw std::invalid_argument("Input frame does not match the negotiated tight NV12 layout");
    // No owner: the encoder copies the picture during the call.
    const Nv12Picture picture{nv12.pixels.data(), s.width, nv12.pixels.data() + luma_bytes, s.width, nullptr};
    std::vector<CpuFrame> out;
    if (!s.encoder->send(picture, nv12.time, false)) {
        s.pump(out);
        if (!s.encoder->send(picture, nv12.time, false))
            throw std::runtime_error("H.264 encoder refused input after its output was read");
    }
    s.pump(out);
    return out;
}

std::vector<CpuFrame> SoftwareH264Codec::drain() {
    Impl& s = *impl_;
    std::vector<CpuFrame> out;
    if (s.drained) return out;
    s.drained = true;
    s.encoder->end_input();
    s.pump(out);
    s.decoder.drain([&](const AVFrame& picture) { s.append_decoded(picture, out); });
    return out;
}

std::uint64_t SoftwareH264Codec::encoded_bytes() const noexcept { return impl_->encoded_bytes; }
std::uint64_t SoftwareH264Codec::encoded_samples() const noexcept { return impl_->encoded_samples; }

}  // namespace remote::media
