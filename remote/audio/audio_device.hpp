#pragma once
// One open sound stream of a device session: on the host a record stream on
// the monitor source of the chosen sink (what that output plays), on the
// viewer a playback stream to the chosen sink. 48 kHz s16le stereo, 20 ms
// fragments, 60 ms of buffer.

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/audio/pulse_context.hpp"

namespace remote::audio {

class AudioDevice {
public:
    AudioDevice(PulseContext& context, pa_stream* stream, std::uint32_t buffer_frames) noexcept
        : context_(&context), stream_(stream), buffer_frames_(buffer_frames) {}
    ~AudioDevice();
    AudioDevice(AudioDevice&& other) noexcept;
    AudioDevice& operator=(AudioDevice&&) = delete;
    AudioDevice(const AudioDevice&) = delete;

    pa_stream* stream() const noexcept { return stream_; }
    std::uint32_t buffer_frames() const noexcept { return buffer_frames_; }
    void set_buffer_frames(std::uint32_t frames) noexcept { buffer_frames_ = frames; }

    // Host: bytes waiting to be read. Throws DeviceError "Loopback packet size".
    std::size_t readable();
    // Viewer: bytes the stream can take now. Throws DeviceError "Audio playback padding".
    std::size_t writable();

private:
    PulseContext* context_;
    pa_stream* stream_;
    std::uint32_t buffer_frames_;
};

// Opens the chosen output (empty id: the server's default sink). Throws
// DeviceError with the steps "Selected system output", "Default system
// output", "Audio client", "System audio format", "Start system audio",
// "Audio buffer size", and "System audio requires an output device" when the
// id names a source.
AudioDevice open_audio_device(PulseContext& context, bool is_host, const std::string& endpoint_id);

}  // namespace remote::audio
