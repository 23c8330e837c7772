#pragma once
// The seam between the H.264 encoders' fixed stream contract and the codec
// that really encodes. The shipped backend is libx264 through libavcodec;
// another (a hardware encoder) is added here once a machine can test it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/media/h264_types.hpp"

namespace remote::media {

struct H264EncoderSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;  // mean bitrate in bit/s
};

// One NV12 picture of the encoder's size: luma rows, then interleaved U, V
// rows of half height.
struct Nv12Picture {
    const std::uint8_t* luma = nullptr;
    std::uint32_t luma_pitch = 0;
    const std::uint8_t* chroma = nullptr;
    std::uint32_t chroma_pitch = 0;
    // Keeps the memory alive while the backend holds on to it; when empty the
    // memory only lives through the call and the backend copies it.
    std::shared_ptr<const void> owner;
};

// Contract of a backend: Baseline H.264 in Annex B with no B-frames (output in
// input order), SPS and PPS in-band in front of every IDR picture, BT.601
// limited-range colour signalling, a mean bitrate that can change live.
class H264EncoderBackend {
public:
    virtual ~H264EncoderBackend() = default;
    virtual std::string name() const = 0;
    // Takes one picture with its media time (100 ns). `idr` makes it an IDR
    // picture. Returns false when the backend cannot take input before some
    // output was received; the caller then receives and tries again.
    virtual bool send(const Nv12Picture& picture, std::int64_t time, bool idr) = 0;
    // No more input: receive() hands out what is left, then nothing.
    virtual void end_input() = 0;
    // One finished access unit (bytes and time; the caller fills the rest),
    // or nothing when none is ready now. Never waits for more input.
    virtual std::optional<EncodedPacket> receive() = 0;
    // New mean bitrate for the pictures sent from now on.
    virtual void set_bitrate(std::uint32_t bitrate) = 0;
};

using H264EncoderBackendFactory = std::function<std::unique_ptr<H264EncoderBackend>(const H264EncoderSettings&)>;

// libx264 through libavcodec: profile baseline, preset ultrafast, tune
// zerolatency, slice threads, keyframes only on request (and x264's scene
// cuts). Raises std::runtime_error when libavcodec has no libx264 or opening fails.
std::unique_ptr<H264EncoderBackend> open_libx264_backend(const H264EncoderSettings& settings);

}  // namespace remote::media
