#include "remote/audio/audio_packet.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace remote::audio {

void write_packet_header(std::span<std::uint8_t> packet, std::string_view magic, const SessionBinding& binding,
                         std::uint64_t sequence) {
    std::memcpy(packet.data(), magic.data(), 4);
    std::memcpy(packet.data() + 4, binding.data(), binding.size());
    for (int i = 0; i < 8; ++i) {
        packet[36 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
    }
}

std::uint64_t packet_sequence(std::span<const std::uint8_t> packet) {
    std::uint64_t sequence = 0;
    for (int i = 7; i >= 0; --i) {
        sequence = (sequence << 8) | packet[36 + i];
    }
    return sequence;
}

std::vector<std::uint8_t> make_pcm_packet(const SessionBinding& binding, std::uint64_t sequence,
                                          std::span<const std::int16_t> samples) {
    if (samples.size() != kFrameSamples || sequence == 0) {
        throw std::invalid_argument("Invalid audio packet");
    }
    std::vector<std::uint8_t> packet(kPcmPacketSize);
    write_packet_header(packet, kPcmMagic, binding, sequence);
    std::uint8_t* out = packet.data() + kPacketHeaderSize;
    for (const std::int16_t sample : samples) {
        const auto value = static_cast<std::uint16_t>(sample);
        *out++ = static_cast<std::uint8_t>(value);
        *out++ = static_cast<std::uint8_t>(value >> 8);
    }
    return packet;
}

std::optional<std::uint64_t> check_audio_packet(std::span<const std::uint8_t> packet, std::int32_t codec_kind,
                                                const SessionBinding& binding, std::uint64_t last_accepted) noexcept {
    if (packet.size() < kMinPacketSize || packet.size() > kMaxPacketSize) {
        return std::nullopt;
    }
    const bool opus = codec_kind == kCodecOpus;
    const std::string_view magic = opus ? kOpusMagic : kPcmMagic;
    if (std::memcmp(packet.data(), magic.data(), 4) != 0) {
        return std::nullopt;
    }
    if (!std::equal(binding.begin(), binding.end(), packet.begin() + 4)) {
        return std::nullopt;
    }
    if (opus) {
        const std::size_t payload_size = packet.size() - kPacketHeaderSize;
        if (payload_size > kMaxOpusPayload) {
            return std::nullopt;
        }
        const unsigned char* payload = packet.data() + kPacketHeaderSize;
        const auto length = static_cast<opus_int32>(payload_size);
        if (opus_packet_get_nb_samples(payload, length, static_cast<opus_int32>(kSampleRate)) !=
            static_cast<int>(kFrameSampleFrames)) {
            return std::nullopt;
        }
        unsigned char toc = 0;
        const unsigned char* frames[48];
        opus_int16 sizes[48];
        int payload_offset = 0;
        if (opus_packet_parse(payload, length, &toc, frames, sizes, &payload_offset) < 0) {
            return std::nullopt;
        }
    } else if (packet.size() != kPcmPacketSize) {
        return std::nullopt;
    }
    const std::uint64_t sequence = packet_sequence(packet);
    if (sequence <= last_accepted) {
        return std::nullopt;
    }
    return sequence;
}

void apply_volume(std::span<std::int16_t> samples, std::uint32_t volume) {
    if (volume > 100) {
        throw std::invalid_argument("Audio volume must be 0..100");
    }
    if (volume == 100) {
        return;
    }
    const auto factor = static_cast<std::int32_t>(volume);
    for (std::int16_t& sample : samples) {
        sample = static_cast<std::int16_t>((factor * sample) / 100);
    }
}

bool negotiate_audio_opus(std::string_view offer, std::string_view answer) noexcept {
    return offer.find(kOpusCapabilityLine) != std::string_view::npos &&
           answer.find(kOpusCapabilityLine) != std::string_view::npos;
}

}  // namespace remote::audio
