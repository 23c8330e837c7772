#pragma once
// One side's sound codec for a device session: an Opus encoder (host) or
// decoder (viewer), or plain PCM framing.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "remote/audio/audio_packet.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace remote::audio {

// Throws std::runtime_error "Opus: <library text>" for a negative Opus result.
void check_opus(int code);

class AudioCodec {
public:
    // kind: kCodecOpus or kCodecPcm (anything but Opus frames as PCM).
    // Opus encoder: 48 kHz stereo, application audio, 96 kbit/s constrained
    // VBR, complexity 5. Opus decoder: 48 kHz stereo.
    AudioCodec(std::int32_t kind, bool encoder);
    ~AudioCodec();
    AudioCodec(const AudioCodec&) = delete;
    AudioCodec& operator=(const AudioCodec&) = delete;

    std::int32_t kind() const noexcept { return kind_; }

    // One packet of 20 ms. Throws std::invalid_argument "Audio encoder frame
    // contract" unless this is an encoder, there are exactly 1920 samples and
    // the sequence is not 0.
    std::vector<std::uint8_t> encode(const SessionBinding& binding, std::uint64_t sequence,
                                     std::span<const std::int16_t> samples);

    // Decodes a packet (already checked by check_audio_packet) into exactly
    // 1920 samples. Throws std::invalid_argument "Audio decoder frame
    // contract", "PCM frame size"; std::runtime_error "Opus: ..." or
    // "Opus frame duration mismatch".
    void decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);

private:
    struct EncoderFree {
        void operator()(OpusEncoder* encoder) const noexcept;
    };
    struct DecoderFree {
        void operator()(OpusDecoder* decoder) const noexcept;
    };

    std::int32_t kind_;
    bool encoder_;
    std::unique_ptr<OpusEncoder, EncoderFree> opus_encoder_;
    std::unique_ptr<OpusDecoder, DecoderFree> opus_decoder_;
};

}  // namespace remote::audio
