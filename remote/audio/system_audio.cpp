#include "remote/audio/system_audio.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "remote/audio/audio_codec.hpp"
#include "remote/audio/audio_device.hpp"
#include "remote/audio/audio_endpoint.hpp"
#include "remote/audio/device_error.hpp"
#include "remote/audio/endpoint_monitor.hpp"
#include "remote/audio/pulse_context.hpp"
#include "remote/audio/received_queue.hpp"

namespace remote::audio {

namespace {

constexpr std::size_t kMaxCapturedSamples = 3 * kFrameSamples;  // 60 ms
constexpr int kStreamingWaitUs = 5000;
constexpr int kErrorWaitUs = 250000;

std::int64_t steady_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class SystemAudio::Impl {
public:
    Impl(bool is_host, const SessionBinding& binding, AudioPacketSink sink, std::int32_t codec, std::string endpoint_id,
         SteadyNanos now)
        : is_host_(is_host),
          codec_(codec),
          endpoint_id_(std::move(endpoint_id)),
          binding_(binding),
          sink_(std::move(sink)),
          now_(now ? std::move(now) : SteadyNanos(steady_nanos)) {}

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            thread_.request_stop();
        }
        loop_.wakeup();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    void set_enabled(bool on) {
        const std::lock_guard lock(mutex_);
        if (enabled_ == on) {
            return;
        }
        enabled_ = on;
        ++generation_;
        received_.clear();
        if (on) {
            stats_.error.clear();
        }
        loop_.wakeup();
    }

    void select_endpoint(std::string_view id) {
        (void)endpoint_id_from_utf8(id);
        const std::lock_guard lock(mutex_);
        if (endpoint_id_ == id) {
            return;
        }
        endpoint_id_.assign(id);
        ++generation_;
        received_.clear();
        loop_.wakeup();
    }

    void set_volume(std::uint32_t volume) {
        if (volume > 100) {
            throw std::invalid_argument("Audio volume must be 0..100");
        }
        if (is_host_) {
            throw std::logic_error("Audio volume belongs to the receiver");
        }
        const std::lock_guard lock(mutex_);
        volume_ = volume;
    }

    void push_received(std::span<const std::uint8_t> packet) {
        const std::lock_guard lock(mutex_);
        if (is_host_ || !enabled_) {
            return;
        }
        const std::optional<std::uint64_t> accepted = check_audio_packet(packet, codec_, binding_, sequence_);
        if (!accepted) {
            stats_.dropped += 1;
            return;
        }
        sequence_ = *accepted;
        stats_.dropped += received_.push(std::vector<std::uint8_t>(packet.begin(), packet.end()), now_());
    }

    AudioStats stats() const {
        const std::lock_guard lock(mutex_);
        return stats_;
    }

private:
    void run(std::stop_token stop);
    bool wait_until_enabled(const std::stop_token& stop);
    void wait_for_change(const std::stop_token& stop, std::uint64_t g0, std::uint64_t c0, const EndpointMonitor& monitor);
    void stream(const std::stop_token& stop, AudioDevice& device, AudioCodec& codec, std::uint64_t g0, std::uint64_t c0,
                const EndpointMonitor& monitor);
    void capture_pass(AudioDevice& device, AudioCodec& codec, std::uint64_t g0, std::vector<std::int16_t>& captured);
    void play_pass(AudioDevice& device, AudioCodec& codec, std::uint64_t g0);

    const bool is_host_;
    bool enabled_ = false;
    std::uint32_t volume_ = 100;
    const std::int32_t codec_;
    std::string endpoint_id_;
    std::uint64_t generation_ = 0;
    const SessionBinding binding_;
    const AudioPacketSink sink_;
    mutable std::mutex mutex_;
    PulseMainloop loop_;  // the audio thread's wait; wakeup() is its wake-up signal
    AudioStats stats_;
    ReceivedQueue received_;
    std::uint64_t sequence_ = 0;
    const SteadyNanos now_;
    std::jthread thread_;
};

bool SystemAudio::Impl::wait_until_enabled(const std::stop_token& stop) {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop.stop_requested()) {
                return false;
            }
            if (enabled_) {
                return true;
            }
        }
        loop_.pump(-1);
    }
}

void SystemAudio::Impl::wait_for_change(const std::stop_token& stop, std::uint64_t g0, std::uint64_t c0,
                                        const EndpointMonitor& monitor) {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop.stop_requested() || !enabled_ || generation_ != g0 || monitor.change_count() != c0) {
                return;
            }
        }
        loop_.pump(kErrorWaitUs);
    }
}

void SystemAudio::Impl::run(std::stop_token stop) {
    const std::stop_callback wake_on_stop(stop, [this] { loop_.wakeup(); });
    std::optional<EndpointMonitor> monitor;
    try {
        monitor.emplace([this] { loop_.wakeup(); });
    } catch (const std::exception& error) {
        const std::lock_guard lock(mutex_);
        stats_.error = error.what();
        stats_.active = false;
        return;
    }
    std::unique_ptr<PulseContext> context;
    while (wait_until_enabled(stop)) {
        std::string id;
        std::uint64_t g0 = 0;
        std::uint64_t c0 = monitor->change_count();
        {
            const std::lock_guard lock(mutex_);
            id = endpoint_id_;
            g0 = generation_;
        }
        try {
            monitor->select(id);
            c0 = monitor->change_count();
            if (!context || !context->ready()) {
                monitor->detach();
                context.reset();
                context = std::make_unique<PulseContext>(loop_, "Audio devices");
                monitor->attach(context->get());
            }
            AudioDevice device = open_audio_device(*context, is_host_, id);
            AudioCodec codec(codec_, is_host_);
            {
                const std::lock_guard lock(mutex_);
                stats_.active = enabled_;
                stats_.error.clear();
            }
            stream(stop, device, codec, g0, c0, *monitor);
        } catch (const DeviceError& error) {
            {
                const std::lock_guard lock(mutex_);
                stats_.error = error.what();
                stats_.active = false;
                received_.clear();
            }
            wait_for_change(stop, g0, c0, *monitor);
            continue;
        } catch (const std::exception& error) {
            const std::lock_guard lock(mutex_);
            stats_.error = error.what();
            stats_.active = false;
            enabled_ = false;
            received_.clear();
            continue;
        }
        const std::lock_guard lock(mutex_);
        stats_.active = false;
    }
    monitor->detach();
    context.reset();
}

void SystemAudio::Impl::stream(const std::stop_token& stop, AudioDevice& device, AudioCodec& codec, std::uint64_t g0,
                               std::uint64_t c0, const EndpointMonitor& monitor) {
    std::vector<std::int16_t> captured;
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop.stop_requested() || !enabled_ || generation_ != g0 || monitor.change_count() != c0) {
                return;
            }
        }
        if (is_host_) {
            capture_pass(device, codec, g0, captured);
        } else {
            play_pass(device, codec, g0);
        }
        loop_.pump(kStreamingWaitUs);
    }
}

void SystemAudio::Impl::capture_pass(AudioDevice& device, AudioCodec& codec, std::uint64_t g0,
                                     std::vector<std::int16_t>& captured) {
    pa_stream* stream = device.stream();
    while (device.readable() != 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        if (pa_stream_peek(stream, &data, &size) < 0) {
            throw DeviceError("Read system audio", pa_context_errno(pa_stream_get_context(stream)));
        }
        if (size == 0) {
            break;
        }
        const std::size_t count = size / sizeof(std::int16_t);
        const std::size_t old_size = captured.size();
        captured.resize(old_size + count);
        if (data == nullptr) {
            std::memset(captured.data() + old_size, 0, count * sizeof(std::int16_t));  // a hole: silence
        } else {
            std::memcpy(captured.data() + old_size, data, count * sizeof(std::int16_t));
        }
        if (pa_stream_drop(stream) < 0) {
            throw DeviceError("Release system audio", pa_context_errno(pa_stream_get_context(stream)));
        }
    }
    if (captured.size() > kMaxCapturedSamples) {
        captured.erase(captured.begin(), captured.end() - static_cast<std::ptrdiff_t>(kFrameSamples));
        const std::lock_guard lock(mutex_);
        stats_.dropped += 1;
    }
    std::size_t consumed = 0;
    while (captured.size() - consumed >= kFrameSamples) {
        const std::lock_guard lock(mutex_);
        if (!enabled_ || generation_ != g0) {
            break;
        }
        ++sequence_;
        const std::vector<std::uint8_t> packet =
            codec.encode(binding_, sequence_, std::span(captured.data() + consumed, kFrameSamples));
        if (sink_) {
            sink_(packet);
        }
        stats_.packets += 1;
        stats_.bytes += packet.size();
        consumed += kFrameSamples;
    }
    captured.erase(captured.begin(), captured.begin() + static_cast<std::ptrdiff_t>(consumed));
}

void SystemAudio::Impl::play_pass(AudioDevice& device, AudioCodec& codec, std::uint64_t g0) {
    const std::size_t room = device.writable();
    const std::lock_guard lock(mutex_);
    stats_.dropped += received_.drop_stale(now_());
    if (!enabled_ || generation_ != g0 || received_.empty() || room < kFrameBytes) {
        return;
    }
    std::int16_t samples[kFrameSamples] = {};
    const ReceivedPacket& packet = received_.front();
    codec.decode(packet.bytes, samples);
    apply_volume(samples, volume_);
    if (pa_stream_write(device.stream(), samples, kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        throw DeviceError("Play system audio", pa_context_errno(pa_stream_get_context(device.stream())));
    }
    stats_.bytes += packet.bytes.size();
    received_.pop_front();
    stats_.packets += 1;
}

SystemAudio::SystemAudio(bool is_host, const SessionBinding& binding, AudioPacketSink sink, std::int32_t codec_kind,
                         std::string endpoint_id, SteadyNanos now)
    : impl_(std::make_unique<Impl>(is_host, binding, std::move(sink), codec_kind, std::move(endpoint_id),
                                   std::move(now))) {
    impl_->start();
}

SystemAudio::~SystemAudio() { impl_->stop(); }

void SystemAudio::set_enabled(bool on) { impl_->set_enabled(on); }
void SystemAudio::select_endpoint(std::string_view id) { impl_->select_endpoint(id); }
void SystemAudio::set_volume(std::uint32_t volume) { impl_->set_volume(volume); }
void SystemAudio::push_received(std::span<const std::uint8_t> packet) { impl_->push_received(packet); }
AudioStats SystemAudio::stats() const { return impl_->stats(); }

}  // namespace remote::audio
