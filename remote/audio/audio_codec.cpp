#include "remote/audio/audio_codec.hpp"

#include <opus/opus.h>

#include <stdexcept>
#include <string>

#include "remote/common/bytes.hpp"

namespace remote::audio {

void check_opus(int code) {
    if (code < 0) {
        throw std::runtime_error(std::string("Opus: ") + opus_strerror(code));
    }
}

void AudioCodec::EncoderFree::operator()(OpusEncoder* encoder) const noexcept { opus_encoder_destroy(encoder); }
void AudioCodec::DecoderFree::operator()(OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }

AudioCodec::AudioCodec(std::int32_t kind, bool encoder) : kind_(kind == kCodecOpus ? kCodecOpus : kCodecPcm), encoder_(encoder) {
    if (kind_ != kCodecOpus) {
        return;
    }
    int error = OPUS_OK;
    if (encoder_) {
        opus_encoder_.reset(opus_encoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(kChannels),
                                                OPUS_APPLICATION_AUDIO, &error));
        check_opus(error);
        if (!opus_encoder_) {
            check_opus(OPUS_ALLOC_FAIL);
        }
        check_opus(opus_encoder_ctl(opus_encoder_.get(), OPUS_SET_BITRATE(96000)));
        check_opus(opus_encoder_ctl(opus_encoder_.get(), OPUS_SET_VBR(1)));
        check_opus(opus_encoder_ctl(opus_encoder_.get(), OPUS_SET_VBR_CONSTRAINT(1)));
        check_opus(opus_encoder_ctl(opus_encoder_.get(), OPUS_SET_COMPLEXITY(5)));
    } else {
        opus_decoder_.reset(
            opus_decoder_create(static_cast<opus_int32>(kSampleRate), static_cast<int>(kChannels), &error));
        check_opus(error);
        if (!opus_decoder_) {
            check_opus(OPUS_ALLOC_FAIL);
        }
    }
}

AudioCodec::~AudioCodec() = default;

std::vector<std::uint8_t> AudioCodec::encode(const SessionBinding& binding, std::uint64_t sequence,
                                             std::span<const std::int16_t> samples) {
    if (!encoder_ || samples.size() != kFrameSamples || sequence == 0) {
        throw std::invalid_argument("Audio encoder frame contract");
    }
    if (kind_ != kCodecOpus) {
        return make_pcm_packet(binding, sequence, samples);
    }
    std::vector<std::uint8_t> packet(kMaxOpusPacketSize);
    write_packet_header(packet, kOpusMagic, binding, sequence);
    const opus_int32 encoded =
        opus_encode(opus_encoder_.get(), samples.data(), static_cast<int>(kFrameSampleFrames),
                    packet.data() + kPacketHeaderSize, static_cast<opus_int32>(kMaxOpusPayload));
    check_opus(encoded);
    packet.resize(kPacketHeaderSize + static_cast<std::size_t>(encoded));
    return packet;
}

void AudioCodec::decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out) {
    if (encoder_ || out.size() != kFrameSamples || packet.size() < kMinPacketSize || packet.size() > kMaxPacketSize) {
        throw std::invalid_argument("Audio decoder frame contract");
    }
    if (kind_ != kCodecOpus) {
        if (packet.size() != kPcmPacketSize) {
            throw std::invalid_argument("PCM frame size");
        }
        ByteReader reader(packet, "PCM frame size");
        reader.skip(kPacketHeaderSize);
        for (std::int16_t& sample : out) sample = static_cast<std::int16_t>(reader.u16_le());
        return;
    }
    const int decoded = opus_decode(opus_decoder_.get(), packet.data() + kPacketHeaderSize,
                                    static_cast<opus_int32>(packet.size() - kPacketHeaderSize), out.data(),
                                    static_cast<int>(kFrameSampleFrames), 0);
    check_opus(decoded);
    if (decoded != static_cast<int>(kFrameSampleFrames)) {
        throw std::runtime_error("Opus frame duration mismatch");
    }
}

}  // namespace remote::audio
