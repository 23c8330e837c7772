#pragma once
// The viewer's H.264 decoder: access units of one stream in, NV12 frames on
// the pipeline's GPU device out. It decodes with libavcodec's H.264 decoder;
// the stream contract (an H264Format) is fixed for its life.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/h264_types.hpp"

struct AVFrame;

namespace remote::media {

class LibavH264Decoder;

class DxvaH264Decoder {
public:
    // Checks the contract (std::invalid_argument "GPU H.264 decoder
    // configuration exceeds its fixed video contract") and opens the decoder.
    // An empty sequence header is allowed: SPS and PPS then come in-band.
    // `device` is borrowed and must outlive the decoder.
    DxvaH264Decoder(GpuDevice& device, const H264Format& format);
    ~DxvaH264Decoder();
    DxvaH264Decoder(DxvaH264Decoder&&) noexcept;
    DxvaH264Decoder& operator=(DxvaH264Decoder&&) noexcept;
    DxvaH264Decoder(const DxvaH264Decoder&) = delete;
    DxvaH264Decoder& operator=(const DxvaH264Decoder&) = delete;

    // Decodes one access unit (bytes from the peer); returns the frames that
    // became ready, in output order. std::logic_error "Cannot submit H.264
    // packets after decoder drain"; std::invalid_argument "H.264 packet must
    // have bytes and positive media duration" or any Annex B scan error; a
    // picture that is not of the contract's size raises std::runtime_error.
    std::vector<GpuFrame> submit(const EncodedPacket& packet);
    // Ends the stream and returns the remaining frames; only the first call does anything.
    std::vector<GpuFrame> drain();

    const std::string& name() const noexcept { return name_; }
    std::uint64_t decoded_frames() const noexcept { return decoded_frames_; }

private:
    void append_frame(const AVFrame& picture, std::vector<GpuFrame>& out);

    GpuDevice* device_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::string name_;
    std::unique_ptr<LibavH264Decoder> decoder_;
    TextureRecycler textures_;
    std::uint64_t decoded_frames_ = 0;
    bool drained_ = false;
};

}  // namespace remote::media
