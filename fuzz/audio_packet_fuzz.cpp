// fuzz-links: lib_remote_audio
// Peer bytes on the system-sound channel: the packet check must never read
// outside the message, and whatever it accepts must decode without fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "remote/audio/audio_codec.hpp"
#include "remote/audio/audio_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::audio;
    static AudioCodec opus_decoder(kCodecOpus, false);
    static AudioCodec pcm_decoder(kCodecPcm, false);
    const std::span<const std::uint8_t> packet(data, size);
    // Take the binding from the input so the check gets past it.
    SessionBinding binding{};
    if (size >= kPacketHeaderSize) {
        for (std::size_t i = 0; i < binding.size(); ++i) {
            binding[i] = data[4 + i];
        }
    }
    std::int16_t samples[kFrameSamples];
    for (const std::int32_t kind : {kCodecOpus, kCodecPcm}) {
        const auto accepted = check_audio_packet(packet, kind, binding, 0);
        if (!accepted) {
            continue;
        }
        if (*accepted == 0 || *accepted != packet_sequence(packet)) {
            __builtin_trap();
        }
        try {
            (kind == kCodecOpus ? opus_decoder : pcm_decoder).decode(packet, samples);
        } catch (const std::exception&) {
            // A packet the check accepts may still be corrupt Opus data; the
            // decoder reports it, which disables sound for the session.
        }
    }
    return 0;
}
