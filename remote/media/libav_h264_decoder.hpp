#pragma once
// libavcodec's H.264 decoder held to one fixed stream contract: low delay,
// slice threads only, no hardware probing, and pictures larger than the
// contract refused before they are allocated. Shared by the GPU-frame decoder
// and the software codec.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "remote/media/av_helpers.hpp"

namespace remote::media {

class LibavH264Decoder {
public:
    // Receives each decoded 8-bit 4:2:0 picture of exactly the contract's size.
    using Sink = std::function<void(const AVFrame&)>;

    // `sequence_header` may be empty: SPS and PPS then come in-band. `step`
    // names decoding failures: "<step> failed (AVERROR N: text)".
    LibavH264Decoder(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> sequence_header,
                     std::string step);
    ~LibavH264Decoder();
    LibavH264Decoder(LibavH264Decoder&&) noexcept;
    LibavH264Decoder& operator=(LibavH264Decoder&&) noexcept;

    // Decodes one access unit. A picture of another size or layout raises
    // std::runtime_error "Decoded H.264 picture differs from the fixed stream
    // contract"; a stream whose pictures exceed the contract fails before any
    // picture is made.
    void decode(std::span<const std::uint8_t> unit, std::int64_t time, bool keyframe, const Sink& sink);
    // Ends the stream and hands out the remaining pictures.
    void drain(const Sink& sink);

    // Buffers of the decoder's pictures (see the definition).
    class PicturePool;

private:
    void receive_all(const Sink& sink);

    std::uint32_t width_;
    std::uint32_t height_;
    std::string step_;
    std::unique_ptr<PicturePool> pictures_;  // outlives the context, which may hold its buffers
    AvCodecContextPtr context_;
    AvPacketPtr packet_;
    AvFramePtr frame_;
};

// Copies a decoded 4:2:0 picture into NV12 rows: luma rows of `luma_pitch`
// bytes, then chroma rows of `chroma_pitch` bytes.
void copy_to_nv12(const AVFrame& frame, std::uint8_t* luma, std::uint32_t luma_pitch, std::uint8_t* chroma,
                  std::uint32_t chroma_pitch);

}  // namespace remote::media
