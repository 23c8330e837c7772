#pragma once
// System sound of one session. The host captures what the chosen output plays
// (the monitor of a sound-server sink), cuts it into 20 ms frames, encodes
// them ("ZOP1" Opus or "ZPC1" PCM) and hands each packet to the sink. The
// viewer checks and queues received packets, decodes them, applies its own
// volume and plays them on the chosen output. One audio thread per object.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "remote/audio/audio_packet.hpp"

namespace remote::audio {

struct AudioStats {
    bool active = false;        // a device is open and running for the current settings
    std::uint64_t packets = 0;  // host: handed to the sink; viewer: played
    std::uint64_t dropped = 0;
    std::uint64_t bytes = 0;    // size of those packets, headers included
    std::string error;          // last error text, empty when none
};

// Called on the audio thread with the object's mutex held, once per packet. It
// must not block and must not call back into the same SystemAudio.
using AudioPacketSink = std::function<void(std::span<const std::uint8_t> packet)>;

// Steady-clock time in nanoseconds; replaceable in tests.
using SteadyNanos = std::function<std::int64_t()>;

class SystemAudio {
public:
    // codec_kind: kCodecOpus or kCodecPcm; endpoint_id: a sink name, empty
    // for the default output. Sound starts disabled. Throws std::system_error
    // when the thread can't start.
    SystemAudio(bool is_host, const SessionBinding& binding, AudioPacketSink sink, std::int32_t codec_kind,
                std::string endpoint_id, SteadyNanos now = {});
    ~SystemAudio();
    SystemAudio(const SystemAudio&) = delete;
    SystemAudio& operator=(const SystemAudio&) = delete;

    void set_enabled(bool on);
    // Throws what endpoint_id_from_utf8 throws; nothing changes then.
    void select_endpoint(std::string_view id);
    // Viewer only. Throws std::invalid_argument "Audio volume must be 0..100",
    // std::logic_error "Audio volume belongs to the receiver" on the host.
    void set_volume(std::uint32_t volume);
    // Viewer: one received data-channel message. Refused packets count as
    // dropped; never throws for bad input.
    void push_received(std::span<const std::uint8_t> packet);
    AudioStats stats() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::audio
