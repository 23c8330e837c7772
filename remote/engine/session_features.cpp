// The session's feature channels: clipboard, cursor, display list, device
// images, network budget and system sound, as the session thread drives them.

#include "remote/engine/session_features.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "remote/audio/system_audio.hpp"
#include "remote/engine/session_capabilities.hpp"
#include "remote/engine/session_engine_impl.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/wallpaper_message.hpp"
#include "remote/lan/display_list_messages.hpp"
#include "remote/lan/network_budget_messages.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::engine {

void AudioSender::attach(peer::Peer* peer) {
    std::lock_guard lock(mutex_);
    peer_ = peer;
}

void AudioSender::detach() {
    std::lock_guard lock(mutex_);
    peer_ = nullptr;
}

void AudioSender::send(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    if (peer_ != nullptr) peer_->send_audio(packet);
}

namespace {

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

bool core_active(const SessionRun& run) { return run.sync.policy.state == lan::kStateActive; }

// The viewer has no injector; its desktop counts as available.
bool desktop_available(SessionRun& run) { return !run.options.host || input_desktop_available(run); }

void drop_received_text(SessionFeatures& f) {
    if (!f.received_text) return;
    wipe_string(*f.received_text);
    f.received_text.reset();
}

// --- clipboard ---------------------------------------------------------------

void ensure_clipboard_owner(SessionRun& run) {
    SessionFeatures& f = run.features;
    if (!f.clipboard_owner) f.clipboard_owner = std::make_unique<input::ClipboardOwner>(f.x_display);
}

// The received text replaces one not yet written.
void keep_clipboard_text(SessionRun& run, std::string text) {
    drop_received_text(run.features);
    run.features.received_text = std::move(text);
}

// Sending has become allowed: only text copied from now on is sent. The
// host's own grant counted from the moment it was given: text copied while
// the viewer's acknowledgement was on its way goes out now.
void on_clipboard_send_allowed(SessionRun& run) {
    SessionFeatures& f = run.features;
    if (run.options.host && f.clipboard_marked_epoch != 0 && f.clipboard_marked_epoch == f.clipboard->epoch()) return;
    ensure_clipboard_owner(run);
    f.clipboard_owner->mark_seen();
}

// Host: the channel's policy from the grant and this side's directions. A
// new grant that lets this side send marks the clipboard seen at once. The
// session's first grant leaves that to the acknowledgement: the owner's X
// connection is not made before the first picture goes out.
void host_clipboard_policy(SessionRun& run) {
    SessionFeatures& f = run.features;
    ClipboardChannel& channel = *f.clipboard;
    const std::uint32_t epoch = channel.epoch();
    channel.set_policy(run.sync.clipboard_grant, run.options.clipboard_send, run.options.clipboard_receive);
    if (channel.epoch() == epoch) return;
    f.clipboard_marked_epoch = 0;
    if (!run.sync.clipboard_grant || !run.options.clipboard_send || !f.clipboard_owner) return;
    f.clipboard_owner->mark_seen();
    f.clipboard_marked_epoch = channel.epoch();
}

void create_clipboard_channel(SessionRun& run) {
    lan::ClipboardCallbacks callbacks;
    SessionRun* session = &run;
    callbacks.send = [session](std::vector<std::uint8_t> bytes) { transmit_control(*session, bytes); };
    callbacks.text = [session](std::string text) { keep_clipboard_text(*session, std::move(text)); };
    callbacks.send_allowed = [session] { on_clipboard_send_allowed(*session); };
    run.features.clipboard =
        std::make_unique<ClipboardChannel>(run.options.host, run.sync.binding, std::move(callbacks));
    // The viewer states its directions at once; the host grants once active.
    if (!run.options.host) {
        run.features.clipboard->set_policy(false, run.options.clipboard_send, run.options.clipboard_receive);
    }
}

void clipboard_status(SessionRun& run) {
    const ClipboardChannel& channel = *run.features.clipboard;
    run.status.clipboard_granted = channel.enabled() && channel.handshake();
    run.status.clipboard_sending = channel.can_send();
    run.status.clipboard_receiving = channel.can_receive();
}

void clipboard_step(SessionRun& run, SessionFeatures::TimePoint now) {
    SessionFeatures& f = run.features;
    if (!f.clipboard || !core_active(run)) return;
    if (f.next_clipboard_poll && now < *f.next_clipboard_poll) return;
    f.next_clipboard_poll = now + kClipboardPollInterval;
    apply_clipboard_pause(run);
    ClipboardChannel& channel = *f.clipboard;
    SessionStatus& s = run.status;
    if (!channel.can_receive()) drop_received_text(f);
    const bool desktop = desktop_available(run);
    // While this side may not send, its copies are still read as long as
    // the notice about a copy not sent shows: the notice is about the
    // person's latest copy, and a later one within the limit ends it, though
    // it is not sent.
    const bool notice = !s.clipboard_not_sent.empty();
    if (!desktop) {
        drop_received_text(f);
    } else if (channel.can_receive() || channel.can_send() || notice) {
        ensure_clipboard_owner(run);
        if (!f.clipboard_polled || !f.desktop_was_available) f.clipboard_owner->mark_seen();
        bool written = true;
        if (f.received_text) {
            if (f.clipboard_owner->set_text(*f.received_text)) {
                drop_received_text(f);
                ++s.clipboard_received;
                s.clipboard_error.clear();
            } else {
                s.clipboard_error = kClipboardBusyText;
                written = false;
            }
        }
        // A copy too long to send is told on this side until a later copy
        // within the limit, sent or not; text received meanwhile does not
        // change that. Nothing is told when nothing would have been sent.
        if (written && (channel.can_send() || notice)) {
            if (std::optional<input::ClipboardOwner::Copied> copied = f.clipboard_owner->poll_text()) {
                if (copied->too_long) {
                    s.clipboard_not_sent = kClipboardTooLongText;
                } else {
                    if (channel.can_send()) {
                        channel.send_text(copied->text);
                        ++s.clipboard_sent;
                    }
                    wipe_string(copied->text);
                    s.clipboard_not_sent.clear();
                }
            }
        }
    }
    f.clipboard_polled = true;
    f.desktop_was_available = desktop;
    clipboard_status(run);
}

// --- cursor ------------------------------------------------------------------

void cursor_step(SessionRun& run, SessionFeatures::TimePoint now) {
    SessionFeatures& f = run.features;
    if (!run.options.host || !f.cursor_sampler || !core_active(run)) return;
    if (f.next_cursor_sample && now < *f.next_cursor_sample) return;
    f.next_cursor_sample = now + kCursorSampleInterval;
    RemoteCursor cursor;
    if (desktop_available(run)) cursor = f.cursor_sampler->sample_cursor(f.cursor_bounds);
    if (f.sent_cursor && *f.sent_cursor == cursor) return;
    transmit_control(run, lan::encode_cursor(run.sync.binding, f.cursor_sequence + 1, cursor));
    ++f.cursor_sequence;
    f.sent_cursor = cursor;
}

// --- network report (viewer) -------------------------------------------------

void network_report(SessionRun& run, SessionFeatures::TimePoint now) {
    SessionFeatures& f = run.features;
    SessionStatus& s = run.status;
    if (run.options.host || !run.capabilities.adaptive || !core_active(run)) return;
    const bool adaptive = run.inbox->adaptive_quality;
    s.adaptive_enabled = adaptive;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - f.last_report);
    if (elapsed < kNetworkReportInterval) return;
    const std::uint64_t losses = s.incomplete_frames + s.video_backlog_drops;
    if (elapsed <= kNetworkReportLimit && !s.quality_pending) {
        lan::NetworkFeedback feedback;
        feedback.sequence = ++f.report_sequence;
        feedback.interval_ms = static_cast<std::uint32_t>(elapsed.count());
        feedback.received = static_cast<std::uint32_t>(s.received_access_units - f.reported_received);
        feedback.decoded = static_cast<std::uint32_t>(s.decoded_frames - f.reported_decoded);
        feedback.lost = static_cast<std::uint32_t>(losses - f.reported_losses);
        feedback.adaptive = adaptive;
        transmit_control(run, lan::encode_network_feedback(feedback, run.sync.binding));
    }
    // An interval that was too long or fell in a quality change is dropped,
    // not carried over.
    f.last_report = now;
    f.reported_received = s.received_access_units;
    f.reported_decoded = s.decoded_frames;
    f.reported_losses = losses;
}

// --- sound -------------------------------------------------------------------

void sound_step(SessionRun& run) {
    SessionFeatures& f = run.features;
    if (!f.audio) return;
    SessionStatus& s = run.status;
    Inbox& inbox = *run.inbox;
    const bool active = core_active(run);
    if (run.options.host) {
        const bool permitted = run.sync.policy.host_active != 0 && (run.sync.permission_mask & kPermissionSound) != 0;
        s.audio_permitted = permitted;
        const bool sharing = permitted && !inbox.host_audio_muted;
        if (active && (!f.sent_sharing || *f.sent_sharing != sharing)) {
            transmit_control(run, encode_audio_authorization(run.sync.binding, sharing));
            f.sent_sharing = sharing;
        }
        f.sound_granted = f.sent_sharing.value_or(false);
    }
    const bool on =
        f.sound_granted && active && !inbox.viewer_audio_muted && !inbox.host_audio_muted && !inbox.admin_input_request;
    if (!f.sound_on || *f.sound_on != on) {
        f.audio->set_enabled(on);
        f.sound_on = on;
    }
    const audio::AudioStats stats = f.audio->stats();
    s.audio_active = stats.active;
    s.audio_error = stats.error;
    s.audio_packets = stats.packets;
    s.audio_dropped = stats.dropped;
    s.audio_bytes = stats.bytes;
    s.audio_granted = f.sound_granted;
    s.audio_muted = inbox.viewer_audio_muted;
    s.audio_volume = static_cast<std::uint32_t>(inbox.audio_volume.load());
}

void set_up_sound(SessionRun& run) {
    SessionFeatures& f = run.features;
    if (run.options.host) run.peer->open_audio();
    f.audio_sender = std::make_shared<AudioSender>();
    f.audio_sender->attach(run.peer.get());
    std::weak_ptr<AudioSender> sender = f.audio_sender;
    audio::AudioPacketSink sink = [sender](std::span<const std::uint8_t> packet) {
        if (const auto s = sender.lock()) s->send(packet);
    };
    const std::int32_t codec = run.capabilities.audio_opus ? audio::kCodecOpus : audio::kCodecPcm;
    std::lock_guard lock(run.inbox->mutex);
    std::string endpoint = run.options.host ? run.inbox->audio_capture_endpoint : run.inbox->audio_playback_endpoint;
    f.audio = std::make_shared<audio::SystemAudio>(run.options.host, run.sync.binding, std::move(sink), codec,
                                                   std::move(endpoint));
    run.inbox->audio = f.audio;
}

DeviceImageRead read_device_image(const std::filesystem::path& path) {
    DeviceImageRead read;
    try {
        read.thumbnail = identity::load_device_image(path);
    } catch (const std::exception& e) {
        read.error = e.what();
    }
    return read;
}

void start_device_image_read(SessionRun& run) {
    if (!run.options.share_device_image) return;
    try {
        run.features.device_image = std::async(std::launch::async, read_device_image, run.options.device_image_path);
    } catch (const std::system_error&) {
        // No thread: the first active pass reads it itself.
    }
}

}  // namespace

// --- set-up and pass steps ---------------------------------------------------

void set_up_features(SessionRun& run, const SessionPlatform& platform) {
    SessionFeatures& f = run.features;
    start_device_image_read(run);
    f.x_display = platform.x_display;
    f.clock = platform.clock;
    if (run.capabilities.audio) set_up_sound(run);
    if (run.options.host && run.capabilities.cursor) {
        try {
            f.cursor_bounds = media::find_display_output(u"", platform.x_display).monitor.rectangle;
        } catch (const std::exception&) {
            fail(kCursorBoundsText);
        }
        f.cursor_sampler = std::make_unique<CursorSampler>(platform.x_display);
    }
    if (run.capabilities.clipboard) create_clipboard_channel(run);
    f.budget.reset(run.video.bitrate, run.video.fps);
    f.last_report = platform.clock();
}

void features_before_drain(SessionRun& run) {
    if (run.features.clipboard_owner) run.features.clipboard_owner->pump_messages();
    apply_clipboard_pause(run);
    sound_step(run);
}

void apply_clipboard_pause(SessionRun& run) {
    SessionFeatures& f = run.features;
    if (!run.options.host || !f.clipboard || !run.inbox->clipboard_paused || !run.sync.clipboard_grant) return;
    // Sharing stops in both directions, also for a host that only receives.
    run.sync.clipboard_grant = false;
    drop_received_text(f);
    host_clipboard_policy(run);
    clipboard_status(run);
}

void features_first_active(SessionRun& run) {
    SessionFeatures& f = run.features;
    SessionStatus& s = run.status;
    if (run.options.host && f.clipboard) {
        host_clipboard_policy(run);
        clipboard_status(run);
    }
    identity::DeviceThumbnail thumbnail;
    if (run.options.share_device_image) {
        DeviceImageRead read =
            f.device_image.valid() ? f.device_image.get() : read_device_image(run.options.device_image_path);
        if (read.error) s.wallpaper_error = *read.error;
        thumbnail = std::move(read.thumbnail);
    }
    transmit_control(run, identity::encode_wallpaper_message(thumbnail));
    s.device_image_sent = true;
    if (run.options.host && run.capabilities.monitors) {
        transmit_control(run, lan::encode_display_list(s.monitors, run.sync.binding));
    }
}

void features_after_dispatch(SessionRun& run) {
    const auto now = run.features.clock();
    network_report(run, now);
    clipboard_step(run, now);
    cursor_step(run, now);
}

void features_before_peer_close(SessionRun& run) {
    if (run.features.audio_sender) run.features.audio_sender->detach();
}

void features_end(SessionRun& run, input::ClipboardKeeper& keeper) {
    drop_received_text(run.features);
    try {
        keeper.keep(std::move(run.features.clipboard_owner));
    } catch (const std::exception&) {
        // Without a thread to keep it, the text goes with the session as it
        // always went: to a running clipboard manager, or nowhere.
    }
}

// --- events ------------------------------------------------------------------

void clipboard_preferences_changed(SessionRun& run, const ClipboardPreferences& preferences) {
    SessionFeatures& f = run.features;
    run.options.clipboard_send = preferences.send;
    run.options.clipboard_receive = preferences.receive;
    if (!f.clipboard) return;
    // The viewer's directions reach its channel in every phase (before a
    // grant the channel only records them); the host's only while active.
    if (run.options.host && core_active(run)) {
        host_clipboard_policy(run);
        clipboard_status(run);
    } else if (!run.options.host) {
        f.clipboard->set_policy(run.sync.clipboard_grant, preferences.send, preferences.receive);
        clipboard_status(run);
    }
    if (!preferences.receive) drop_received_text(f);
}

void host_feature_resumed(SessionRun& run, const HostFeatureResume& resume) {
    SessionFeatures& f = run.features;
    if (!run.options.host || !core_active(run) || resume.peer_id != run.status.request_id) return;
    if (resume.kind != kResumeClipboard || !f.clipboard || !run.status.clipboard_permitted) return;
    if (resume.sequence != run.inbox->resume_sequences[kResumeClipboard]) return;
    run.inbox->clipboard_paused = false;
    run.sync.clipboard_grant = true;
    host_clipboard_policy(run);
    clipboard_status(run);
}

// --- received messages -------------------------------------------------------

void receive_audio_authorization(SessionRun& run, std::span<const std::uint8_t> bytes) {
    SessionFeatures& f = run.features;
    const SessionStatus& s = run.status;
    if (run.options.host || !f.audio || !core_active(run) || !s.transport_verified || !s.device_signature_verified) {
        fail(kInvalidAudioAuthorizationText);
    }
    f.sound_granted = decode_audio_authorization(bytes, run.sync.binding);
    if (!f.sound_granted) {
        f.audio->set_enabled(false);
        f.sound_on = false;
    }
}

void receive_cursor(SessionRun& run, std::span<const std::uint8_t> bytes, std::uint64_t merged) {
    // The messages it stands for came right before it.
    const std::uint64_t skipped = std::uint64_t{run.features.cursor_sequence} + merged;
    if (skipped > ~std::uint32_t{0}) throw std::invalid_argument(std::string(lan::kCursorInvalidSequenceText));
    std::uint32_t last = static_cast<std::uint32_t>(skipped);
    run.status.cursor = lan::decode_cursor(bytes, run.sync.binding, last);
    run.features.cursor_sequence = last;
}

void receive_clipboard(SessionRun& run, std::span<const std::uint8_t> bytes) {
    run.features.clipboard->receive(bytes);
    // Once the viewer took the host's grant, a later change of its
    // directions that lets the host send counts from its own arrival.
    if (run.options.host && run.features.clipboard->handshake()) run.features.clipboard_marked_epoch = 0;
    clipboard_status(run);
}

void receive_budget_status(SessionRun& run, std::span<const std::uint8_t> bytes) {
    const lan::BudgetStatus budget = lan::decode_budget_status(bytes, run.sync.binding);
    SessionStatus& s = run.status;
    s.adaptive_bitrate = budget.bitrate;
    s.adaptive_fps = budget.fps;
    s.adaptive_error = budget.error ? std::string(kEncoderRateRefusedText) : std::string();
}

void receive_network_feedback(SessionRun& run, std::span<const std::uint8_t> bytes) {
    SessionFeatures& f = run.features;
    SessionStatus& s = run.status;
    const lan::NetworkFeedback feedback = lan::decode_network_feedback(bytes, run.sync.binding);
    if (feedback.sequence <= f.feedback_sequence) fail(kReplayedFeedbackText);
    f.feedback_sequence = feedback.sequence;
    const auto now = f.clock();
    const bool gap = f.last_feedback && now - *f.last_feedback > kFeedbackGap;
    f.last_feedback = now;
    s.adaptive_enabled = feedback.adaptive;
    if (!feedback.adaptive) s.adaptive_error.clear();
    if (!s.quality_pending && s.adaptive_error.empty() && !(gap && feedback.adaptive)) {
        if (const std::optional<lan::BudgetRate> rate = f.budget.apply_feedback(feedback, run.sync.peer->rtt())) {
            try {
                if (run.encoder) {
                    run.host_video.worker.wait();  // the encoder may be at work beside this thread
                    run.encoder->set_bitrate(rate->bitrate);
                }
                run.capture_interval = capture_interval(rate->fps);
                run.host_video.pacer.reset(run.capture_interval, now);
                s.adaptive_bitrate = rate->bitrate;
                s.adaptive_fps = rate->fps;
            } catch (const std::exception& e) {
                s.adaptive_error = e.what();
                f.budget.restore(s.adaptive_bitrate, s.adaptive_fps);
            }
        }
    }
    lan::BudgetStatus answer;
    answer.bitrate = s.adaptive_bitrate;
    answer.fps = s.adaptive_fps;
    answer.adaptive = feedback.adaptive;
    answer.error = !s.adaptive_error.empty();
    transmit_control(run, lan::encode_budget_status(answer, run.sync.binding));
}

void receive_display_list(SessionRun& run, std::span<const std::uint8_t> bytes) {
    run.status.monitors = lan::decode_display_list(bytes, run.sync.binding);
}

void receive_wallpaper(SessionRun& run, std::span<const std::uint8_t> bytes) {
    SessionFeatures& f = run.features;
    const SessionStatus& s = run.status;
    const bool allowed = core_active(run) && s.transport_verified && s.device_signature_verified;
    std::vector<std::uint8_t> thumbnail = identity::decode_wallpaper_message(bytes, allowed, f.wallpaper_received);
    f.wallpaper_received = true;
    run.status.peer_wallpaper = std::make_shared<const std::vector<std::uint8_t>>(std::move(thumbnail));
    run.status.peer_wallpaper_received = true;
}

}  // namespace remote::engine
