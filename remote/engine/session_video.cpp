// The session thread's video: the host's capture, encode and send step with
// its keyframes, the viewer's receive, check, decode and hand-over path with
// its keyframe requests, and both sides of a quality change.

#include <poll.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/input/xtest_backend.hpp"
#include "remote/media/annexb_scan.hpp"

namespace remote::engine {

namespace {

constexpr std::string_view kMonitorGoneText = "Monitor is no longer available";
constexpr std::string_view kRateAboveDisplayText = "Requested rate exceeds capture display rate";
constexpr std::string_view kDecoderMissingText = "Viewer video transport is not ready";
constexpr auto kKeyframeRequestGap = std::chrono::milliseconds(500);

// Steady time in 100 ns units.
std::int64_t ticks_100ns(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
}

}  // namespace

VideoWorker::~VideoWorker() { wait(); }

void VideoWorker::start(Job job) {
    {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        ended_ = false;
    }
    busy_ = true;
    if (!thread_.joinable()) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    cv_.notify_all();
}

std::optional<VideoResult> VideoWorker::take() {
    if (!busy_) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (!ended_) return std::nullopt;
    busy_ = false;
    ended_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::exchange(result_, {});
}

void VideoWorker::wait() {
    if (!busy_) return;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ended_; });
}

void VideoWorker::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!cv_.wait(lock, stop, [this] { return static_cast<bool>(job_); })) return;
        Job job = std::exchange(job_, nullptr);
        lock.unlock();
        VideoResult result;
        std::exception_ptr error;
        try {
            result = job();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        result_ = std::move(result);
        error_ = error;
        ended_ = true;
        cv_.notify_all();
        if (done_) done_();
    }
}

std::chrono::nanoseconds capture_interval(std::uint32_t fps) noexcept {
    return std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
}

void SessionEngine::Impl::create_quality_negotiator(SessionRun& run) {
    if (!run.capabilities.quality) return;
    lan::QualityCallbacks callbacks;
    callbacks.send = [&run](std::vector<std::uint8_t> bytes) { transmit_control(run, bytes); };
    callbacks.prepare = [this, &run](std::uint32_t choice, std::uint32_t fps) {
        return prepare_quality(run, choice, fps);
    };
    callbacks.apply = [this, &run](const QualityFormat& format) { apply_quality(run, format); };
    callbacks.commit = [this, &run] { return commit_quality(run); };
    callbacks.host_activate = [this, &run] { activate_quality(run); };
    callbacks.viewer_activate = [this, &run](std::uint32_t boundary) { activate_quality_at(run, boundary); };
    callbacks.discard = [this, &run] { discard_prepared_quality(run); };
    callbacks.select_monitor = [this, &run](std::uint32_t monitor) { select_monitor(run, monitor); };
    run.quality = std::make_unique<QualityNegotiator>(run.options.host, run.sync.binding, run.offer.profile_level_id,
                                                      std::move(callbacks), run.capabilities.monitors, platform.clock);
}

// ---------------------------------------------------------------- host

void SessionEngine::Impl::settle_video(SessionRun& run) {
    run.host_video.worker.wait();
    collect_video(run);
}

void SessionEngine::Impl::collect_video(SessionRun& run) {
    HostVideo& v = run.host_video;
    std::optional<VideoResult> result = v.worker.take();
    if (!result) return;
    v.read_empty = !result->captured;
    if (result->captured) {
        ++run.status.captured_frames;
        v.last_time = result->time;
        v.last_capture = v.job_now;
        v.pacer.taken(v.job_now);
    } else if (!result->reencoded && v.job_reencode) {
        v.reencode = true;  // still owed
    }
    transmit_video(run, std::move(result->packets));
    if (platform.video_stage && (result->captured || result->reencoded)) {
        platform.video_stage(VideoStage::captured_to_sent, v.job_began, std::chrono::steady_clock::now());
    }
}

void SessionEngine::Impl::capture_beside(SessionRun& run, std::chrono::steady_clock::time_point now) {
    HostVideo& v = run.host_video;
    if (std::exchange(v.keyframe_pending, false)) run.encoder->request_keyframe();
    v.job_began = platform.video_stage ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    v.job_now = now;
    v.job_reencode = std::exchange(v.reencode, false) && v.last_time;
    const std::int64_t reencode_time = v.last_time ? *v.last_time + ticks_100ns(now - v.last_capture) : 0;
    // The picture is converted straight from the capture buffer, which keeps
    // it as the last captured picture until the next capture.
    v.worker.start([duplicator = v.duplicator.get(), converter = v.converter.get(), encoder = run.encoder.get(),
                    offset = v.time_offset, reencode = v.job_reencode, reencode_time] {
        VideoResult result;
        std::optional<media::CapturedPicture> picture = duplicator->acquire_in_place(0);
        if (picture) {
            result.captured = true;
            result.time = picture->time + offset;
        } else if (reencode) {
            picture = duplicator->last_picture();
            result.reencoded = picture.has_value();
        }
        if (picture) {
            const std::int64_t time = result.captured ? result.time : reencode_time;
            result.packets = encoder->submit(converter->to_nv12(picture->pixels, picture->row_pitch, time));
        }
        for (media::EncodedPacket& packet : encoder->poll()) result.packets.push_back(std::move(packet));
        return result;
    });
}

void SessionEngine::Impl::start_host_capture(SessionRun& run) {
    HostVideo& v = run.host_video;
    settle_video(run);
    v.duplicator.reset();
    v.converter.reset();
    open_duplicator(run);
    v.converter =
        std::make_unique<media::GpuColorConverter>(*run.host_gpu, static_cast<std::uint32_t>(run.host_gpu->width()),
                                                   static_cast<std::uint32_t>(run.host_gpu->height()), run.video.width,
                                                   run.video.height, media::kRotationIdentity);
}

void SessionEngine::Impl::open_duplicator(SessionRun& run) {
    HostVideo& v = run.host_video;
    settle_video(run);
    const auto now = platform.clock();
    v.time_offset = v.last_time ? *v.last_time + ticks_100ns(now - v.last_capture) : 0;
    if (!v.output) {
        const auto index = static_cast<std::size_t>(run.status.selected_monitor);
        v.output = media::find_display_output(run.displays.at(index).name, platform.x_display);
    }
    v.duplicator = std::make_unique<media::DesktopDuplicator>(*run.host_gpu, *v.output);
    v.read_empty = false;  // its first take returns the picture at once
    v.pacer.reset(run.capture_interval, now);
    v.pacer.capture_opened();
    run.encoder->request_keyframe();
}

void SessionEngine::Impl::host_video_step(SessionRun& run) {
    HostVideo& v = run.host_video;
    v.wake_fd = -1;
    // What the worker finished goes out first.
    collect_video(run);
    if (run.sync.policy.host_active == 0 || run.stop.stop_requested() || !run.encoder) return;
    if (run.inbox->admin_input_request.load() && !run.inbox->admin_input_ack.load()) return;
    if (run.quality && run.quality->state() == lan::kQualityCommitted) return;
    // One picture at a time: the next is taken once this one is sent.
    if (v.worker.busy()) return;
    if (!v.duplicator) {
        // The desktop of the display this session captures.
        if (input::XTestBackend::check_input_desktop(platform.x_display) != 0) return;
        open_duplicator(run);
    }
    if (!v.converter) start_host_capture(run);
    step_done(run, SessionStep::other);
    const auto now = platform.clock();
    if (v.pacer.due(now)) {
        // After a take that found no change, the X connection turns readable
        // only with news from the server: until then the tick wait watches it.
        pollfd news{v.duplicator->event_fd(), POLLIN, 0};
        if (v.read_empty && !v.reencode && ::poll(&news, 1, 0) == 0) {
            v.wake_fd = news.fd;
        } else {
            // The worker takes the picture, converts and encodes it while the
            // session thread goes on; its end wakes the tick wait.
            capture_beside(run, now);
            step_done(run, SessionStep::capture);
            return;
        }
    }
    transmit_video(run, run.encoder->poll());
    step_done(run, SessionStep::encode);
}

void SessionEngine::Impl::transmit_video(SessionRun& run, std::vector<media::EncodedPacket> packets) {
    for (const media::EncodedPacket& packet : packets) {
        if (run.stop.stop_requested() || run.sync.policy.host_active == 0) break;
        run.peer->send_video(packet);
        ++run.status.sent_access_units;
        run.status.sent_h264_bytes += packet.bytes.size();
    }
}

void SessionEngine::Impl::keyframe_requested(SessionRun& run) {
    if (run.sync.policy.host_active == 0 || !run.encoder) return;
    if (run.host_video.worker.busy()) {
        run.host_video.keyframe_pending = true;
    } else {
        run.encoder->request_keyframe();
    }
    run.host_video.reencode = true;
}

void SessionEngine::Impl::select_monitor(SessionRun& run, std::uint32_t monitor) {
    if (monitor >= run.displays.size()) throw std::invalid_argument(std::string(kMonitorGoneText));
    HostVideo& v = run.host_video;
    v.pending_monitor = monitor;
    if (monitor != static_cast<std::uint32_t>(run.status.selected_monitor)) {
        v.monitor_switch = true;
        if (run.host_input) run.host_input->release_all();
    }
}

QualityFormat SessionEngine::Impl::prepare_quality(SessionRun& run, std::uint32_t height_choice, std::uint32_t fps) {
    HostVideo& v = run.host_video;
    // The prepared pipeline is made on the device the worker may be using.
    settle_video(run);
    const std::uint32_t monitor = v.pending_monitor;
    // Objects that borrow a prepared device go before it.
    v.prepared_converter.reset();
    v.prepared_encoder.reset();
    media::GpuDevice* device = run.host_gpu.get();
    if (monitor != static_cast<std::uint32_t>(run.status.selected_monitor)) {
        const media::DisplayInfo& display = run.displays.at(monitor);
        v.prepared_duplicator.reset();
        v.prepared_gpu.reset();
        v.prepared_output.reset();
        media::DisplayOutput output = media::find_display_output(display.name, platform.x_display);
        v.prepared_gpu = std::make_unique<media::GpuDevice>(media::display_device_options(output));
        v.prepared_duplicator = std::make_unique<media::DesktopDuplicator>(*v.prepared_gpu, output);
        v.prepared_output = std::move(output);
        device = v.prepared_gpu.get();
    }
    if (run.displays.at(monitor).hz < fps) throw std::invalid_argument(std::string(kRateAboveDisplayText));

    QualityFormat format = lan::compute_quality_format(
        static_cast<std::uint32_t>(device->width()), static_cast<std::uint32_t>(device->height()), height_choice, fps);
    format.monitor = monitor;
    v.prepared_encoder = std::make_unique<media::HardwareH264Encoder>(*device, format.width, format.height, format.fps,
                                                                      format.bitrate, platform.encoder_backend);
    const media::H264Format& actual = v.prepared_encoder->format();
    format.width = actual.width;
    format.height = actual.height;
    format.fps = actual.fps;
    format.bitrate = actual.bitrate;
    format.sequence_header = actual.sequence_header;
    format.profile_level = media::scan_annexb(format.sequence_header).profile_level.value_or(0);
    v.prepared_converter = std::make_unique<media::GpuColorConverter>(
        *device, static_cast<std::uint32_t>(device->width()), static_cast<std::uint32_t>(device->height()),
        format.width, format.height, media::kRotationIdentity);
    v.prepared = format;
    return format;
}

std::uint32_t SessionEngine::Impl::commit_quality(SessionRun& run) { return run.peer->reserve_video_epoch(); }

void SessionEngine::Impl::activate_quality(SessionRun& run) {
    HostVideo& v = run.host_video;
    settle_video(run);
    SessionStatus& s = run.status;
    const auto now = platform.clock();
    const bool new_capture = v.prepared_gpu != nullptr;  // another monitor: its own duplicator
    if (new_capture) {
        // Media time goes on from the previous monitor's last frame.
        v.time_offset = v.last_time ? *v.last_time + ticks_100ns(now - v.last_capture) : 0;
        v.duplicator.reset();
        v.converter.reset();
        run.encoder.reset();
        v.last_time.reset();
        run.host_gpu = std::move(v.prepared_gpu);
        v.duplicator = std::move(v.prepared_duplicator);
        v.output = std::move(v.prepared_output);
        v.prepared_output.reset();
        if (v.output) run.features.cursor_bounds = v.output->monitor.rectangle;
    }
    const QualityFormat& f = v.prepared;
    s.selected_monitor = static_cast<std::int32_t>(f.monitor);
    s.source_max_fps = run.displays.at(f.monitor).hz;
    run.encoder = std::move(v.prepared_encoder);
    v.converter = std::move(v.prepared_converter);
    run.video = {f.width, f.height, f.fps, f.bitrate, f.sequence_header};
    run.capture_interval = capture_interval(f.fps);
    v.pacer.reset(run.capture_interval, now);
    if (new_capture) v.pacer.capture_opened();
    run.encoder->request_keyframe();
    run.features.budget.reset(f.bitrate, f.fps);
    s.adaptive_error.clear();
    s.adaptive_bitrate = f.bitrate;
    s.adaptive_fps = f.fps;
    v.reencode = true;
    s.video_preset = f.height_choice;
    s.video_width = f.width;
    s.video_height = f.height;
    s.video_fps = f.fps;
    ++run.quality_changes;
}

void SessionEngine::Impl::discard_prepared_quality(SessionRun& run) {
    HostVideo& h = run.host_video;
    h.prepared_converter.reset();
    h.prepared_encoder.reset();
    h.prepared_duplicator.reset();
    h.prepared_output.reset();
    h.prepared_gpu.reset();
    h.monitor_switch = false;
    ViewerVideo& w = run.viewer_video;
    w.prepared_converter.reset();
    w.prepared_decoder.reset();
}

// ---------------------------------------------------------------- viewer

void SessionEngine::Impl::check_video_stall(SessionRun& run) {
    if (!run.sync.video_accepted || !run.peer || !run.peer->video_stalled()) return;
    run.viewer_video.awaiting_keyframe = true;
    request_keyframe(run);
}

void SessionEngine::Impl::request_keyframe(SessionRun& run) {
    ViewerVideo& v = run.viewer_video;
    const auto now = platform.clock();
    if (now < v.next_keyframe_request) return;
    run.peer->request_keyframe();
    ++run.status.recovery_requests;
    v.next_keyframe_request = now + kKeyframeRequestGap;
}

void SessionEngine::Impl::receive_video(SessionRun& run, peer::ReceivedVideo& video) {
    SessionStatus& s = run.status;
    ViewerVideo& v = run.viewer_video;
    SyncContext& sync = run.sync;
    if (sync.policy.viewer_active == 0) {
        ++s.rejected_preapproval_frames;
        return;
    }
    if (v.order.stale(video.rtp_timestamp)) return;
    if (video.bytes.empty()) {
        ++s.incomplete_frames;
        v.awaiting_keyframe = true;
        request_keyframe(run);
        return;
    }
    ++s.received_access_units;
    const media::AnnexBInfo info = media::scan_annexb(video.bytes);
    if (v.awaiting_keyframe && !info.idr) {
        request_keyframe(run);
        return;
    }
    v.awaiting_keyframe = false;
    if (!sync.decoder || !sync.converter || !sync.gpu) throw std::logic_error(std::string(kDecoderMissingText));
    media::EncodedPacket packet;
    packet.time = v.order.accept(video.rtp_timestamp);
    packet.duration = frame_duration(run.video.fps);
    packet.keyframe = info.idr;
    packet.bytes = std::move(video.bytes);
    const auto ready = platform.clock();
    for (media::GpuFrame& decoded : sync.decoder->submit(packet)) {
        media::GpuFrame shown = frame_option == kFrameOptionDecoded
                                    ? std::move(decoded)
                                    : sync.converter->to_bgra(decoded, frame_option == 0);
        sync.gpu->wait_idle();
        decoded.keep_alive.reset();
        shown.keep_alive.reset();
        if (run.stop.stop_requested()) break;
        if (platform.video_stage)
            platform.video_stage(VideoStage::received_to_sink, video.arrived, std::chrono::steady_clock::now());
        deliver_frame(std::move(shown), ready);
        ++s.decoded_frames;
        if (v.activation_pending) {
            v.activation_pending = false;
            s.video_preset = v.prepared.height_choice;
            s.video_width = run.video.width;
            s.video_height = run.video.height;
            s.video_fps = run.video.fps;
            ++run.quality_changes;
            if (run.quality) run.quality->finish();
        }
    }
}

void SessionEngine::Impl::deliver_frame(media::GpuFrame frame, std::chrono::steady_clock::time_point ready) {
    if (!sink) throw std::bad_function_call();
    sink(std::move(frame), ready);
}

void SessionEngine::Impl::apply_quality(SessionRun& run, const QualityFormat& format) {
    ViewerVideo& v = run.viewer_video;
    if (!run.sync.gpu) throw std::logic_error(std::string(kDecoderMissingText));
    v.prepared_converter.reset();
    v.prepared_decoder.reset();
    v.prepared = format;
    const media::H264Format stream{format.width, format.height, format.fps, format.bitrate, format.sequence_header};
    v.prepared_decoder = std::make_unique<media::DxvaH264Decoder>(*run.sync.gpu, stream);
    v.prepared_converter = std::make_unique<media::GpuColorConverter>(
        *run.sync.gpu, format.width, format.height, format.width, format.height, media::kRotationIdentity);
}

void SessionEngine::Impl::activate_quality_at(SessionRun& run, std::uint32_t boundary) {
    ViewerVideo& v = run.viewer_video;
    SessionStatus& s = run.status;
    const QualityFormat& f = v.prepared;
    s.selected_monitor = static_cast<std::int32_t>(f.monitor);
    if (!s.monitors.empty() && f.monitor < s.monitors.size()) s.source_max_fps = s.monitors[f.monitor].refresh;
    run.sync.converter = std::move(v.prepared_converter);
    run.sync.decoder = std::move(v.prepared_decoder);
    run.video = {f.width, f.height, f.fps, f.bitrate, f.sequence_header};
    run.sync.video_format = run.video;
    v.order.activate(boundary);
    v.awaiting_keyframe = true;
    v.activation_pending = true;
}

// ---------------------------------------------------------------- both

void SessionEngine::Impl::quality_step(SessionRun& run) {
    HostVideo& v = run.host_video;
    if (v.monitor_switch) {
        run.sync.last_input = platform.clock();
        if (!run.quality || run.quality->state() == lan::kQualityIdle) v.monitor_switch = false;
    }
    if (!run.quality) return;
    run.quality->check_deadline();
    run.status.quality_pending = run.quality->state() != lan::kQualityIdle;
    run.status.quality_error = run.quality->error_text();
}

void SessionEngine::Impl::quality_requested(SessionRun& run, const QualityRequest& request) {
    if (run.options.host || request.peer_id != run.status.request_id || run.sync.policy.state != lan::kStateActive ||
        !run.quality || run.quality->state() != lan::kQualityIdle) {
        return;
    }
    run.quality->request(static_cast<std::uint32_t>(request.height_choice), static_cast<std::uint32_t>(request.fps),
                         static_cast<std::uint32_t>(request.monitor));
}

}  // namespace remote::engine
