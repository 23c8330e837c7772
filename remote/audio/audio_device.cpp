#include "remote/audio/audio_device.hpp"

#include <utility>

#include "remote/audio/audio_packet.hpp"
#include "remote/audio/device_error.hpp"

namespace remote::audio {

namespace {

constexpr std::uint32_t kFragmentBytes = kFrameBytes;         // 20 ms
constexpr std::uint32_t kBufferBytes = 3 * kFrameBytes;       // 60 ms
constexpr std::uint32_t kBytesPerFrame = 2 * kChannels;

}  // namespace

AudioDevice::~AudioDevice() {
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
}

AudioDevice::AudioDevice(AudioDevice&& other) noexcept
    : context_(other.context_), stream_(std::exchange(other.stream_, nullptr)), buffer_frames_(other.buffer_frames_) {}

std::size_t AudioDevice::readable() {
    const std::size_t size = pa_stream_readable_size(stream_);
    if (size == static_cast<std::size_t>(-1)) {
        throw DeviceError("Loopback packet size", context_->error());
    }
    return size;
}

std::size_t AudioDevice::writable() {
    const std::size_t size = pa_stream_writable_size(stream_);
    if (size == static_cast<std::size_t>(-1)) {
        throw DeviceError("Audio playback padding", context_->error());
    }
    return size;
}

AudioDevice open_audio_device(PulseContext& context, bool is_host, const std::string& endpoint_id) {
    std::optional<SinkDescription> sink;
    if (!endpoint_id.empty()) {
        sink = find_sink(context, endpoint_id, "Selected system output");
        if (!sink) {
            if (source_exists(context, endpoint_id, "Selected system output")) {
                throw DeviceError(std::string("System audio requires an output device"));
            }
            throw DeviceError("Selected system output", PA_ERR_NOENTITY);
        }
    } else {
        const std::string name = default_sink_name(context, "Default system output");
        if (name.empty()) {
            throw DeviceError("Default system output", PA_ERR_NOENTITY);
        }
        sink = find_sink(context, name, "Default system output");
        if (!sink) {
            throw DeviceError("Default system output", PA_ERR_NOENTITY);
        }
    }
    if (is_host && sink->monitor_source.empty()) {
        throw DeviceError("Audio client", PA_ERR_NOENTITY);
    }

    const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, static_cast<std::uint8_t>(kChannels)};
    pa_stream* raw = pa_stream_new(context.get(), is_host ? "System sound capture" : "Remote system sound", &spec,
                                   nullptr);
    if (raw == nullptr) {
        throw DeviceError("Audio client", context.error());
    }
    AudioDevice device(context, raw, 0);

    pa_buffer_attr attr{};
    attr.maxlength = kBufferBytes;
    attr.tlength = is_host ? static_cast<std::uint32_t>(-1) : kBufferBytes;
    attr.prebuf = is_host ? static_cast<std::uint32_t>(-1) : kFragmentBytes;
    attr.minreq = is_host ? static_cast<std::uint32_t>(-1) : kFragmentBytes;
    attr.fragsize = is_host ? kFragmentBytes : static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    const int connected =
        is_host ? pa_stream_connect_record(raw, sink->monitor_source.c_str(), &attr, flags)
                : pa_stream_connect_playback(raw, sink->name.c_str(), &attr, flags, nullptr, nullptr);
    if (connected < 0) {
        throw DeviceError("System audio format", context.error());
    }
    context.run_until(
        [raw] {
            const pa_stream_state_t state = pa_stream_get_state(raw);
            return state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED;
        },
        "Start system audio");
    if (pa_stream_get_state(raw) != PA_STREAM_READY) {
        throw DeviceError("Start system audio", context.error());
    }
    const pa_buffer_attr* actual = pa_stream_get_buffer_attr(raw);
    if (actual == nullptr) {
        throw DeviceError("Audio buffer size", context.error());
    }
    const std::uint32_t buffer_bytes = is_host ? actual->maxlength : actual->tlength;
    device.set_buffer_frames(buffer_bytes / kBytesPerFrame);
    return device;
}

}  // namespace remote::audio
