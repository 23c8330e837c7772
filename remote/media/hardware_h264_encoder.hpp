#pragma once
// The host's H.264 encoder: NV12 frames of one GPU device in, Baseline access
// units in Annex B form out, under a stream contract fixed at opening. Only
// the mean bitrate changes live, and a keyframe can be requested. The codec
// behind it is a backend (libx264 by default).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/h264_encoder_backend.hpp"
#include "remote/media/h264_types.hpp"

namespace remote::media {

class HardwareH264Encoder {
public:
    // Checks the contract (std::invalid_argument "GPU H.264 requires even
    // dimensions 48..2560, at most 14400 macroblocks, supported FPS up to 144,
    // and bitrate up to 32 Mbps"), opens the backend and encodes one black
    // preparation frame whose SPS and PPS become the sequence header; that
    // packet is never returned, and the next frame is an IDR picture.
    // `device` is borrowed and must outlive the encoder.
    HardwareH264Encoder(GpuDevice& device, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                        std::uint32_t bitrate);
    // The same over another backend (a null factory means libx264).
    HardwareH264Encoder(GpuDevice& device, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                        std::uint32_t bitrate, const H264EncoderBackendFactory& backend);
    ~HardwareH264Encoder();
    HardwareH264Encoder(HardwareH264Encoder&&) noexcept;
    HardwareH264Encoder& operator=(HardwareH264Encoder&&) noexcept;
    HardwareH264Encoder(const HardwareH264Encoder&) = delete;
    HardwareH264Encoder& operator=(const HardwareH264Encoder&) = delete;

    // Its bitrate follows set_bitrate.
    const H264Format& format() const noexcept { return format_; }

    // Encodes one NV12 frame; returns the packets that became ready during the
    // call. std::logic_error "Cannot submit GPU frames after H.264 drain";
    // std::invalid_argument "GPU input does not match the fixed H.264
    // dimensions" or "Encoder input must be an NV12 texture on the selected GPU".
    std::vector<EncodedPacket> submit(const GpuFrame& frame);
    // Packets that became ready, without input and without waiting; nothing after drain.
    std::vector<EncodedPacket> poll();
    // Ends the stream and returns the remaining packets; only the first call does anything.
    std::vector<EncodedPacket> drain();
    // The next encoded frame becomes an IDR picture. std::logic_error "Cannot
    // request a keyframe after H.264 drain".
    void request_keyframe();
    // 100,000..32,000,000 bit/s and not drained, else std::invalid_argument
    // "Invalid live encoder bitrate".
    void set_bitrate(std::uint32_t bitrate);

    const std::string& name() const noexcept { return name_; }
    std::uint64_t encoded_bytes() const noexcept { return encoded_bytes_; }
    std::uint64_t encoded_packets() const noexcept { return encoded_packets_; }
    std::int64_t frame_duration() const noexcept { return frame_duration_; }

private:
    void prepare_sequence_header();
    void collect(std::vector<EncodedPacket>& out);
    void send(const Nv12Picture& picture, std::int64_t time, std::vector<EncodedPacket>& out);

    GpuDevice* device_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::int64_t frame_duration_;
    H264Format format_;
    std::unique_ptr<H264EncoderBackend> backend_;
    std::string name_;
    std::optional<std::uint32_t> profile_level_;  // of the sequence header
    std::uint64_t encoded_bytes_ = 0;
    std::uint64_t encoded_packets_ = 0;
    bool keyframe_requested_ = false;
    bool drained_ = false;
};

// The Annex B SPS and PPS units of one access unit, each behind a four-byte
// start code, in stream order. The unit must have passed scan_annexb.
std::vector<std::uint8_t> extract_parameter_sets(std::span<const std::uint8_t> unit);

}  // namespace remote::media
