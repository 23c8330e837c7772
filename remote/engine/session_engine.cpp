#include "remote/engine/session_engine.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "remote/audio/audio_endpoint.hpp"
#include "remote/audio/system_audio.hpp"
#include "remote/engine/session_engine_impl.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/quality_format.hpp"
#include "remote/media/avcodec_library.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace remote::engine {

namespace {

[[noreturn]] void refuse(std::string_view text) { throw std::logic_error(std::string(text)); }
[[noreturn]] void invalid(std::string_view text) { throw std::invalid_argument(std::string(text)); }

// Revokes input control on the host's injector; a failure is recorded as the
// Inbox's input error, never thrown.
void revoke_on_injector(const std::shared_ptr<input::HostInput>& host_input, const std::shared_ptr<Inbox>& inbox) {
    if (!host_input) return;
    try {
        host_input->revoke_control();
    } catch (const std::exception& e) {
        if (!inbox) return;
        std::lock_guard lock(inbox->mutex);
        inbox->input_error = e.what();
    }
}

bool valid_start_quality(const SessionOptions& o) {
    return o.port != 0 && (o.width == 1280 || o.width == 1920 || o.width == 2560) && (o.fps == 30 || o.fps == 60);
}

}  // namespace

void prepare_sessions() noexcept {
    // Both loadings hold the dynamic loader: the codec library waits for the
    // DTLS plug-in, whose key the first answer or offer waits for, and then
    // loads while the key is made.
    std::jthread codecs;
    peer::prepare_webrtc_transports([&codecs] {
        try {
            codecs = std::jthread(media::preload_avcodec_library);
        } catch (const std::system_error&) {
            // No thread: the first codec opens the library itself.
        }
    });
}

SessionEngine::Impl::Impl(remote::DecodedFrameSink sink_in, std::int32_t frame_option_in, SessionPlatform platform_in)
    : sink(std::move(sink_in)), frame_option(frame_option_in), platform(std::move(platform_in)) {}

void SessionEngine::Impl::publish_status(const SessionStatus& working) {
    std::lock_guard lock(mutex);
    status = working;
}

SessionEngine::SessionEngine(remote::DecodedFrameSink sink, std::int32_t frame_option, SessionPlatform platform)
    : impl_(std::make_unique<Impl>(std::move(sink), frame_option, std::move(platform))) {
    // GStreamer and the process's DTLS certificate (an RSA key that takes
    // 0.1-0.3 s to generate here) are made on a thread of their own from the
    // engine's creation, which the app does at its start, rather than on the
    // first session's way to its offer or answer.
    using TransportMaker = std::shared_ptr<peer::WebrtcTransport> (*)(peer::WebrtcConfig);
    const TransportMaker* maker = impl_->platform.peer.make_transport.target<TransportMaker>();
    impl_->gstreamer_transports = maker != nullptr && *maker == &peer::make_webrtc_transport;
    if (impl_->gstreamer_transports) impl_->transports_prepared = std::jthread(prepare_sessions);
    if (impl_->gstreamer_transports && !impl_->platform.load_transport_elements)
        impl_->platform.load_transport_elements = peer::load_webrtc_elements;
}

SessionEngine::~SessionEngine() {
    stop();
    if (impl_->thread.joinable()) {
        impl_->thread.request_stop();
        impl_->thread.join();
    }
}

void SessionEngine::start(SessionOptions options) {
    // Options that never reach a session thread take no relay password with
    // them into freed memory.
    const RelayPasswordWipe wipe(options);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->status.running) refuse(kSessionRunningText);
    }
    end_session_thread();
    // A pool held from a failed LAN host session serves only the next
    // listen on its address and port.
    if (options.wan || !options.host || options.bind_address != impl_->held_bind_address ||
        options.port != impl_->held_port) {
        impl_->held_pool.reset();
    }
    lan::require_private_ipv4(options.bind_address);
    if (!options.host) lan::require_private_ipv4(options.peer_address);
    if (!valid_start_quality(options)) invalid(kInvalidSessionOptionsText);
    if (!options.identity) invalid(kIdentityRequiredText);
    if (!options.host && !options.wan) options.target_code = identity::normalize_entered_code(options.target_code);

    auto inbox = std::make_shared<Inbox>();
    inbox->takes_viewer_input = options.host;
    inbox->adaptive_quality = options.adaptive_quality;
    inbox->audio_capture_endpoint = options.audio_capture_endpoint;
    inbox->audio_playback_endpoint = options.audio_playback_endpoint;
    const bool host = options.host;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->inbox = inbox;
        impl_->status = SessionStatus{};
        impl_->status.running = true;
        impl_->status.role = host ? role::kHost : role::kViewer;
        impl_->status.phase = phase::kSignaling;
    }
    try {
        impl_->thread = start_session_thread(*impl_, std::move(options), std::move(inbox));
    } catch (const std::exception& e) {
        // No thread will ever clear `running`: the session ends here, failed.
        std::lock_guard lock(impl_->mutex);
        impl_->status.running = false;
        impl_->status.phase = phase::kFailed;
        impl_->status.error = e.what();
        throw;
    }
}

void SessionEngine::stop() {
    end_session_thread();
    // Nobody listens any more: a viewer connecting now is refused at once.
    impl_->held_pool.reset();
}

void SessionEngine::end_session_thread() {
    if (!impl_->thread.joinable()) return;
    std::shared_ptr<input::HostInput> host_input;
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard lock(impl_->mutex);
        host_input = impl_->host_input;
        inbox = impl_->inbox;
    }
    impl_->thread.request_stop();
    // Waits for a host input action the session thread may be in; none starts
    // once stop was requested.
    if (inbox) std::lock_guard input_lock(inbox->input_mutex);
    revoke_on_injector(host_input, inbox);
    impl_->thread.join();
}

SessionStatus SessionEngine::snapshot() const {
    std::lock_guard lock(impl_->mutex);
    SessionStatus copy = impl_->status;
    if (!copy.running || (impl_->inbox && impl_->inbox->revoke_requested)) {
        copy.session_window_allowed = false;
        copy.elevated_windows_allowed = false;
    }
    return copy;
}

void SessionEngine::respond(std::int32_t code, std::uint64_t value) {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<input::HostInput> host_input;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->status.running) refuse(kNoConnectionRequestText);
        inbox = impl_->inbox;
        host_input = impl_->host_input;
    }
    if (code != kCommandRevokeInput) {
        inbox->push(UserCommand{code, value, {}, false, 0});
        return;
    }
    // Revocation acts at once on this thread; the session thread notices the
    // flag and revokes in the session core.
    ++inbox->resume_sequences[kResumeRemoteControl];
    inbox->revoke_requested = true;
    std::lock_guard input_lock(inbox->input_mutex);
    revoke_on_injector(host_input, inbox);
}

void SessionEngine::accept_permissions(const std::string& peer_id, bool with_control, bool allow_clipboard,
                                       std::uint32_t permissions) {
    if ((permissions & ~kPermissionMask) != 0) invalid(kInvalidPermissionMaskText);
    std::lock_guard lock(impl_->mutex);
    const SessionStatus& s = impl_->status;
    if (!s.running || !s.can_approve || peer_id != s.request_id) return;
    impl_->inbox->push(UserCommand{with_control ? kCommandAcceptControl : kCommandAcceptView, 0, peer_id,
                                   allow_clipboard, with_control ? permissions : permissions & kPermissionSound});
}

void SessionEngine::set_adaptive_quality(bool enabled) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->inbox) impl_->inbox->adaptive_quality = enabled;
}

void SessionEngine::set_audio_enabled(bool enabled) {
    std::lock_guard lock(impl_->mutex);
    const SessionStatus& s = impl_->status;
    if (!s.running) return;
    Inbox& inbox = *impl_->inbox;
    const bool host = s.role == role::kHost;
    if (host && enabled && !s.audio_permitted) refuse(kAudioPermissionText);
    (host ? inbox.host_audio_muted : inbox.viewer_audio_muted) = !enabled;
    if (!enabled) {
        std::lock_guard inbox_lock(inbox.mutex);
        if (inbox.audio) inbox.audio->set_enabled(false);
    }
}

void SessionEngine::set_audio_endpoints(const std::string& capture_id, const std::string& playback_id) {
    audio::endpoint_id_from_utf8(capture_id);
    audio::endpoint_id_from_utf8(playback_id);
    std::lock_guard lock(impl_->mutex);
    if (!impl_->status.running) return;
    Inbox& inbox = *impl_->inbox;
    std::lock_guard inbox_lock(inbox.mutex);
    inbox.audio_capture_endpoint = capture_id;
    inbox.audio_playback_endpoint = playback_id;
    if (inbox.audio) inbox.audio->select_endpoint(impl_->status.role == role::kHost ? capture_id : playback_id);
}

void SessionEngine::set_audio_volume(const std::string& peer_id, std::uint32_t percent) {
    if (percent > 100) invalid(kAudioVolumeRangeText);
    std::lock_guard lock(impl_->mutex);
    SessionStatus& s = impl_->status;
    if (!s.running || s.role != role::kViewer || peer_id != s.request_id || !s.audio_granted) {
        refuse(kAudioVolumeRefusedText);
    }
    Inbox& inbox = *impl_->inbox;
    std::lock_guard inbox_lock(inbox.mutex);
    if (inbox.audio) inbox.audio->set_volume(percent);
    inbox.audio_volume = static_cast<std::int32_t>(percent);
    s.audio_volume = percent;
}

void SessionEngine::set_clipboard_preferences(bool send, bool receive) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->status.running) impl_->inbox->push(ClipboardPreferences{send, receive});
}

void SessionEngine::arm_admin_input(const input::HostInput::AdminChannelFactory& build) {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<input::HostInput> host_input;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->status.running || !impl_->status.elevated_windows_allowed) refuse(kAdminInputRefusedText);
        inbox = impl_->inbox;
        host_input = impl_->host_input;
    }
    if (!host_input || inbox->revoke_requested) return;
    inbox->admin_input_ack = false;
    inbox->admin_input_request = true;
    inbox->wake.notify_all();
    try {
        {
            std::unique_lock lock(inbox->mutex);
            const bool acknowledged = inbox->wake.wait_for(
                lock, std::chrono::seconds(3), [&] { return inbox->admin_input_ack.load() || inbox->closing; });
            if (!acknowledged || !inbox->admin_input_ack) throw std::runtime_error(std::string(kAdminInputEndedText));
        }
        if (!inbox->revoke_requested) host_input->start_admin_helper(build);
        if (inbox->revoke_requested) host_input->revoke_control();
    } catch (...) {
        inbox->admin_input_request = false;
        throw;
    }
    inbox->admin_input_request = false;
}

void SessionEngine::report_hotkey(const std::string& request_id, bool registered) {
    std::lock_guard lock(impl_->mutex);
    const SessionStatus& s = impl_->status;
    if (!s.running || s.role != role::kHost || !s.device_signature_verified || request_id != s.request_id) return;
    impl_->inbox->push(HotkeyStatus{request_id, registered});
}

void SessionEngine::submit_input(std::uint64_t generation, const RcInputEvent& event) {
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard lock(impl_->mutex);
        const SessionStatus& s = impl_->status;
        if (!s.running) return;
        if (event.type == kInputSystemKeys) {
            const std::int32_t action = event.a;
            const bool allowed = action >= 1 && action <= 3 && s.system_keys_available && s.control_granted &&
                                 generation == s.control_generation &&
                                 (s.system_permissions & (1u << (action - 1))) != 0;
            if (!allowed) refuse(kSystemActionRefusedText);
        }
        inbox = impl_->inbox;
    }
    inbox->push(LocalInput{generation, event});
}

void SessionEngine::authenticate_password(const std::string& peer_id, std::string password) {
    const bool length_ok = !password.empty() && password.size() <= 256;
    // The buffer wipes the text wherever the refusal or the queue drops it;
    // the moved-from argument keeps a short text in its inline buffer, so it
    // is wiped too.
    auto buffer = std::make_shared<PasswordBuffer>(std::move(password));
    wipe_string(password);
    if (!length_ok) invalid(kPasswordLengthText);
    std::lock_guard lock(impl_->mutex);
    const SessionStatus& s = impl_->status;
    if (!s.running || s.role != role::kViewer || s.phase != phase::kAwaitingConsent || !s.password_available ||
        s.password_pending || peer_id != s.request_id) {
        refuse(kPasswordRefusedText);
    }
    impl_->inbox->push(PasswordEntry{peer_id, std::move(buffer)});
}

void SessionEngine::request_quality(const std::string& peer_id, std::int32_t height_choice, std::int32_t fps,
                                    std::int32_t monitor) {
    if (height_choice < 0 || fps < 0 || !lan::valid_height_choice(static_cast<std::uint32_t>(height_choice)) ||
        !lan::valid_quality_fps(static_cast<std::uint32_t>(fps))) {
        invalid(kQualityChoiceText);
    }
    std::lock_guard lock(impl_->mutex);
    SessionStatus& s = impl_->status;
    if (!s.running || s.role != role::kViewer || s.phase != phase::kActive || !s.quality_available ||
        s.quality_pending || peer_id != s.request_id) {
        refuse(kQualityRefusedText);
    }
    if (monitor == -1) monitor = s.selected_monitor;
    if (monitor != 0 &&
        (!s.monitors_available || monitor < 0 || static_cast<std::size_t>(monitor) >= s.monitors.size())) {
        invalid(kUnknownMonitorText);
    }
    s.quality_pending = true;
    impl_->inbox->push(QualityRequest{peer_id, height_choice, fps, monitor});
}

void SessionEngine::resume_host_feature(const std::string& peer_id, std::uint8_t kind) {
    std::lock_guard lock(impl_->mutex);
    const SessionStatus& s = impl_->status;
    if (kind > kResumeClipboard || !s.running || s.role != role::kHost || s.phase != phase::kActive ||
        peer_id != s.request_id) {
        return;
    }
    Inbox& inbox = *impl_->inbox;
    const std::uint64_t sequence = ++inbox.resume_sequences[kind];
    inbox.push(HostFeatureResume{peer_id, kind, sequence, s.control_generation});
}

void SessionEngine::pause_clipboard() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->status.running || impl_->status.role != role::kHost) return;
    ++impl_->inbox->resume_sequences[kResumeClipboard];
    impl_->inbox->clipboard_paused = true;
}

void SessionEngine::submit_text(std::uint64_t generation, const std::string& text) {
    if (text.empty() || text.size() > 1024) invalid(kTextLengthText);
    std::shared_ptr<Inbox> inbox;
    {
        std::lock_guard lock(impl_->mutex);
        const SessionStatus& s = impl_->status;
        if (!s.running || !s.control_granted || s.role != role::kViewer || generation != s.control_generation) {
            refuse(kTextRefusedText);
        }
        inbox = impl_->inbox;
    }
    inbox->push(LocalText{generation, text});
}

void SessionEngine::submit_user_request(std::uint64_t generation, const UserRequest& request) {
    lan::validate_user_request(request);
    std::lock_guard lock(impl_->mutex);
    SessionStatus& s = impl_->status;
    if (!s.running || s.role != role::kViewer || !s.user_actions_available || !s.control_granted ||
        generation != s.control_generation || s.user_action_pending ||
        (s.system_permissions & lan::user_action_permission_bit(request.kind)) == 0) {
        refuse(kUserRequestRefusedText);
    }
    s.user_action_pending = true;
    s.user_action_error = 0;
    impl_->inbox->push(ActionRequest{generation, request});
}

}  // namespace remote::engine
