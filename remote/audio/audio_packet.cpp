#include "remote/audio/audio_packet.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

#include "remote/common/bytes.hpp"

namespace remote::audio {

namespace {

constexpr std::string_view kInvalidPacketText = "Invalid audio packet";

}  // namespace

// Header: magic, session binding, sequence u64 little-endian; then the
// payload (Opus data, or the little-endian 16-bit samples of a PCM frame).
void write_packet_header(std::span<std::uint8_t> packet, std::string_view magic, const SessionBinding& binding,
                         std::uint64_t sequence) {
    ByteWriter writer(packet);
    writer.text(magic);
    writer.bytes(binding);
    writer.u64_le(sequence);
}

std::uint64_t packet_sequence(std::span<const std::uint8_t> packet) {
    ByteReader reader(packet, kInvalidPacketText);
    reader.skip(kPcmMagic.size() + std::tuple_size_v<SessionBinding>);
    return reader.u64_le();
}

std::vector<std::uint8_t> make_pcm_packet(const SessionBinding& binding, std::uint64_t sequence,
                                          std::span<const std::int16_t> samples) {
    if (samples.size() != kFrameSamples || sequence == 0) {
        throw std::invalid_argument(std::string(kInvalidPacketText));
    }
    std::vector<std::uint8_t> packet;
    packet.reserve(kPcmPacketSize);
    ByteWriter writer(packet);
    writer.text(kPcmMagic);
    writer.bytes(binding);
    writer.u64_le(sequence);
    for (const std::int16_t sample : samples) writer.u16_le(static_cast<std::uint16_t>(sample));
    return packet;
}

std::optional<std::uint64_t> check_audio_packet(std::span<const std::uint8_t> packet, std::int32_t codec_kind,
                                                const SessionBinding& binding, std::uint64_t last_accepted) noexcept {
    if (packet.size() < kMinPacketSize || packet.size() > kMaxPacketSize) {
        return std::nullopt;
    }
    // The size check above leaves room for the whole header: no read throws.
    ByteReader reader(packet, kInvalidPacketText);
    const bool opus = codec_kind == kCodecOpus;
    if (!reader.match(opus ? kOpusMagic : kPcmMagic) || !reader.match(binding)) {
        return std::nullopt;
    }
    const std::uint64_t sequence = reader.u64_le();
    if (opus) {
        const std::span<const std::uint8_t> payload_bytes = reader.rest();
        if (payload_bytes.size() > kMaxOpusPayload) {
            return std::nullopt;
        }
        const unsigned char* payload = payload_bytes.data();
        const auto length = static_cast<opus_int32>(payload_bytes.size());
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
