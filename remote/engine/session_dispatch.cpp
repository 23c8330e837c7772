// What the session thread does with each queued event and with each received
// control message.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/lan/wan_exchange.hpp"

namespace remote::engine {

namespace {

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Texts of messages that arrive outside the state that allows them.
constexpr std::string_view kHostRestoreOutsideText = "Host restoration outside authenticated viewing";
constexpr std::string_view kCursorOutsideText = "Cursor received outside approved viewing";
constexpr std::string_view kClipboardOutsideText = "Clipboard message outside authenticated viewing session";
constexpr std::string_view kBudgetOutsideText = "Network budget outside approved session";
constexpr std::string_view kFeedbackOutsideText = "Network feedback outside approved session";
constexpr std::string_view kDisplayListOutsideText = "Display list outside approved viewing session";
constexpr std::string_view kQualityOutsideText = "Quality message arrived outside an authenticated viewing session";
constexpr std::string_view kUnattendedOutsideText = "Unattended message arrived before device authentication";
constexpr std::string_view kUserActionOutsideText = "Remote action outside authenticated session";
constexpr std::string_view kSystemKeysOutsideText = "Unexpected system-key status";

}  // namespace

void transmit_control(SessionRun& run, std::span<const std::uint8_t> bytes) { run.sync.peer->send_control(bytes); }

namespace {

// Everything no feature claims: the session core checks and applies it; a
// refusal other than the peer's reject or stop ends the session. A run of the
// viewer's input that stands for `merged` dropped messages as well uses up
// their sequence numbers; a run given up (`shed`) applies nothing and lets go
// of the keys and buttons the viewer holds on the host.
void receive_core_message(SessionRun& run, std::span<const std::uint8_t> message, std::uint64_t merged, bool shed) {
    std::array<std::uint8_t, 112> reply{};
    std::uint64_t reply_length = 0;
    RcInputEvent event{};
    std::array<std::uint8_t, 1024> text{};
    std::uint64_t text_length = 0;
    const RcResult result =
        rc_session_receive_run(run.sync.core.get(), merged, message.data(), message.size(), reply.data(), reply.size(),
                               &reply_length, &event, text.data(), text.size(), &text_length);
    // The core writes a reply only for a message it accepted. It goes out
    // before the policy is read: on the viewer, the reading after the host's
    // approval makes the decoder (5-9 ms), and the host's first picture
    // waits for this reply.
    if (reply_length != 0) transmit_control(run, std::span(reply.data(), reply_length));
    run.sync.sync_core_policy();
    if (result != lan::kRcOk && result != lan::kRcPeerRejected && result != lan::kRcPeerStopped) {
        check_core_status(result, "Receive session control");
    }
    if (!shed) {
        run.status.input_merged += merged;
        after_core_receive(run, event, std::span<const std::uint8_t>(text.data(), text_length));
        return;
    }
    run.status.input_shed += merged + 1;
    after_core_receive(run, RcInputEvent{}, {});
    if (run.host_input && run.sync.injector_armed) run.host_input->release_all();
}

}  // namespace

void SessionEngine::Impl::dispatch(SessionRun& run, SessionEvent& event) {
    SyncContext& sync = run.sync;
    SessionStatus& s = run.status;
    if (auto* up = std::get_if<TransportUp>(&event)) {
        check_core_status(rc_session_authenticate_transport(sync.core.get(), up->certificate_digest.data()),
                          "Authenticate transport");
        s.selected_ice_path = run.peer->selected_path();
        if (run.options.wan) run.options.wan->report_path(s.selected_ice_path.find("relay") != std::string::npos);
        sync.sync_core_policy();
        if (run.options.auto_confirm) sync.plain(rc_session_confirm, "Confirm verified device");
    } else if (auto* control = std::get_if<ControlReceived>(&event)) {
        dispatch_control_message(run, control->bytes.span(), control->merged, control->shed);
    } else if (std::holds_alternative<PeerClosed>(event)) {
        check_core_status(rc_session_close(sync.core.get()), "Close disconnected session");
        sync.sync_core_policy();
    } else if (std::holds_alternative<KeyframeRequested>(event)) {
        keyframe_requested(run);
    } else if (const auto* quality = std::get_if<QualityRequest>(&event)) {
        quality_requested(run, *quality);
    } else if (auto* video = std::get_if<peer::ReceivedVideo>(&event)) {
        receive_video(run, *video);
    } else if (const auto* command = std::get_if<UserCommand>(&event)) {
        dispatch_command(run, *command);
    } else if (const auto* preferences = std::get_if<ClipboardPreferences>(&event)) {
        clipboard_preferences_changed(run, *preferences);
    } else if (dispatch_control_event(run, event)) {
        // Input, text, user actions, passwords, hotkeys and the restoration of control.
    } else if (const auto* resume = std::get_if<HostFeatureResume>(&event)) {
        host_feature_resumed(run, *resume);
    }
}

void SessionEngine::Impl::dispatch_command(SessionRun& run, const UserCommand& command) {
    SyncContext& sync = run.sync;
    if (!command.peer_id.empty() && command.peer_id != run.status.request_id) return;
    switch (command.code) {
    case kCommandConfirm: sync.plain(rc_session_confirm, "Confirm connection"); break;
    case kCommandApproveViewing: sync.plain(rc_session_approve_viewing, "Approve viewing"); break;
    case kCommandRejectViewing: sync.plain(rc_session_reject_viewing, "Reject viewing"); break;
    case kCommandRequestInput: sync.plain(rc_session_request_input, "Request input control"); break;
    case kCommandGrantInput: sync.grant_input(command.value, "Grant input control"); break;
    case kCommandDenyInput: sync.deny_input(command.value, "Deny input control"); break;
    case kCommandRevokeInput: sync.revoke_input_control(); break;
    case kCommandAcceptView:
    case kCommandAcceptControl:
        if (sync.policy.host_awaiting_approval == 0) return;
        sync.clipboard_grant = command.allow_clipboard;
        run.status.clipboard_permitted = command.allow_clipboard;
        run.status.control_permitted = command.code == kCommandAcceptControl;
        sync.permission_mask = command.permissions;
        sync.accept_permissions(command.code == kCommandAcceptControl, "Accept connection permissions");
        break;
    default: break;
    }
}

void dispatch_control_message(SessionRun& run, std::span<const std::uint8_t> bytes, std::uint64_t merged, bool shed) {
    const SessionStatus& s = run.status;
    const bool host = run.options.host;
    const bool active = run.sync.policy.state == lan::kStateActive;
    const bool verified = s.transport_verified && s.device_signature_verified;
    const bool confirmed = s.local_confirmed && s.peer_confirmed;
    const auto require = [](bool allowed, std::string_view text) {
        if (!allowed) fail(text);
    };
    if (bytes.size() < 4) {
        receive_core_message(run, bytes, merged, shed);
    } else if (starts_with(bytes, "ZHR1")) {
        require(!host && s.host_restore_available && active && verified, kHostRestoreOutsideText);
        const std::uint64_t generation = decode_host_restore_message(bytes, run.sync.binding);
        if (generation == s.control_generation && run.sync.policy.viewer_may_request_input != 0) {
            run.sync.plain(rc_session_request_input, "Accept local host restoration");
        }
    } else if (starts_with(bytes, "ZAS1")) {
        receive_audio_authorization(run, bytes);
    } else if (starts_with(bytes, "ZCR1")) {
        require(!host && s.cursor_available && active && verified, kCursorOutsideText);
        receive_cursor(run, bytes, merged);
    } else if (starts_with(bytes, "ZCL1")) {
        require(run.features.clipboard && active && verified, kClipboardOutsideText);
        receive_clipboard(run, bytes);
    } else if (starts_with(bytes, "ZBS1")) {
        require(!host && s.adaptive_available && active && verified, kBudgetOutsideText);
        receive_budget_status(run, bytes);
    } else if (starts_with(bytes, "ZFB1")) {
        require(host && s.adaptive_available && active && verified, kFeedbackOutsideText);
        receive_network_feedback(run, bytes);
    } else if (starts_with(bytes, "ZMO1")) {
        require(!host && s.monitors_available && active && verified, kDisplayListOutsideText);
        receive_display_list(run, bytes);
    } else if (starts_with(bytes, "ZQV")) {
        require(run.quality && active && verified, kQualityOutsideText);
        run.quality->receive(bytes);
    } else if (starts_with(bytes, "ZRA1")) {
        require(run.capabilities.access && verified && confirmed, kUnattendedOutsideText);
        receive_unattended(run, bytes);
    } else if (starts_with(bytes, "ZWP5")) {
        receive_wallpaper(run, bytes);
    } else if (starts_with(bytes, "ZAQ1") || starts_with(bytes, "ZAR1")) {
        require(run.control.user_actions && active && verified, kUserActionOutsideText);
        receive_user_action(run, bytes);
    } else if (starts_with(bytes, "ZKS1")) {
        require(!host && s.system_keys_available && verified, kSystemKeysOutsideText);
        run.sync.receive_system_keys(bytes);
    } else {
        receive_core_message(run, bytes, merged, shed);
    }
}

}  // namespace remote::engine
