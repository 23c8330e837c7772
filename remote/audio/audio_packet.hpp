#pragma once
// The two sound packet formats of the system-sound channel and the rules a
// receiver applies to them, the viewer's volume, and the choice of codec.
//
// Layout (little-endian, one packet per data-channel message):
//   0  4  magic "ZOP1" (Opus) or "ZPC1" (PCM)
//   4 32  session binding
//  36  8  sequence, 1 for the first packet, +1 for each further one
//  44  n  payload: one 20 ms Opus packet (1..1275 bytes) or 3840 PCM bytes

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace remote::audio {

using SessionBinding = std::array<std::uint8_t, 32>;

// Sound format everywhere: 48 kHz, 2 channels, s16le interleaved; 20 ms frames.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::size_t kFrameSampleFrames = 960;
inline constexpr std::size_t kFrameSamples = 1920;
inline constexpr std::size_t kFrameBytes = 3840;

inline constexpr std::size_t kPacketHeaderSize = 44;
inline constexpr std::size_t kMaxOpusPayload = 1275;
inline constexpr std::size_t kMinPacketSize = kPacketHeaderSize + 1;            // 45
inline constexpr std::size_t kMaxOpusPacketSize = kPacketHeaderSize + kMaxOpusPayload;  // 1319
inline constexpr std::size_t kPcmPacketSize = kPacketHeaderSize + kFrameBytes;  // 3884
inline constexpr std::size_t kMaxPacketSize = kPcmPacketSize;

// Codec kinds as the session engine passes them.
inline constexpr std::int32_t kCodecPcm = 0;
inline constexpr std::int32_t kCodecOpus = 1;

inline constexpr std::string_view kOpusMagic = "ZOP1";
inline constexpr std::string_view kPcmMagic = "ZPC1";
inline constexpr std::string_view kOpusCapabilityLine = "a=x-zerav-audio-opus:1\r\n";

// Writes magic, binding and sequence into the first 44 bytes of `packet`.
void write_packet_header(std::span<std::uint8_t> packet, std::string_view magic, const SessionBinding& binding,
                         std::uint64_t sequence);

// The sequence stored at bytes 36..43. `packet` must hold at least 44 bytes.
std::uint64_t packet_sequence(std::span<const std::uint8_t> packet);

// A 3884-byte "ZPC1" packet of exactly 1920 samples. Throws
// std::invalid_argument "Invalid audio packet" for another sample count or
// sequence 0.
std::vector<std::uint8_t> make_pcm_packet(const SessionBinding& binding, std::uint64_t sequence,
                                          std::span<const std::int16_t> samples);

// Checks one received packet: length, magic of the codec kind, binding, the
// payload (Opus: 1..1275 bytes, 960 samples per channel at 48 kHz, a valid
// Opus packet; PCM: exactly 3884 bytes in all) and a sequence above
// `last_accepted`. Returns the packet's sequence when accepted. Never throws.
std::optional<std::uint64_t> check_audio_packet(std::span<const std::uint8_t> packet, std::int32_t codec_kind,
                                                const SessionBinding& binding, std::uint64_t last_accepted) noexcept;

// Scales every sample by volume/100 (integer arithmetic, truncated towards
// zero); 100 leaves them unchanged. Throws std::invalid_argument
// "Audio volume must be 0..100" above 100.
void apply_volume(std::span<std::int16_t> samples, std::uint32_t volume);

// True exactly when both session descriptions carry the line
// "a=x-zerav-audio-opus:1" ended by CR LF: the session then uses "ZOP1".
bool negotiate_audio_opus(std::string_view offer, std::string_view answer) noexcept;

}  // namespace remote::audio
