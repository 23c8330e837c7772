// The session bridge's status poll. The app calls "status" every 250 ms (less
// often while hidden and idle); each call is also the bridge's clock: it caps
// the presentation rate, restarts listening after a session, remembers a
// verified peer and its wallpaper, registers and reports the emergency-stop
// hotkey, shows or dismisses the approval prompt and the connected bar,
// handles the end of a session and releases stale viewer input, in that
// order, and answers one map of 103 keys.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/common/text.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_session.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/identity/wallpaper_cache.hpp"
#include "remote/input/admin_input_client.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/session_core.hpp"
#include "runner/approval_window.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/viewer_input_adapter.hpp"
#include "runner/window_presentation.hpp"
#include "toolkit/channel_contract.hpp"

// The app reads the core's close reasons by these numbers.
static_assert(contract::lan::core_reason::kPeerRejected == remote::lan::kRcPeerRejected);
static_assert(contract::lan::core_reason::kStoppedLocally == remote::lan::kRcStoppedLocally);
static_assert(contract::lan::core_reason::kConnectionLost == remote::lan::kRcConnectionLost);
static_assert(contract::lan::core_reason::kPeerStopped == remote::lan::kRcPeerStopped);

namespace runner {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 11'644'473'600;

EncodableValue as_long(std::uint64_t value) { return EncodableValue(static_cast<std::int64_t>(value)); }
EncodableValue as_int(std::uint32_t value) { return EncodableValue(static_cast<std::int32_t>(value)); }

// The code the prompt and the bar show: the server-relayed peer code, else
// the numeric code of the peer's device code.
std::string peer_code_of(const remote::engine::SessionStatus& status) {
    if (!status.peer_code.empty()) return status.peer_code;
    if (!status.peer_identity.empty()) return remote::identity::numeric_code(status.peer_identity);
    return {};
}

// The helper for administrator windows, started through pkexec; its
// password prompt comes from the session's polkit agent.
std::unique_ptr<remote::input::AdminInputChannel> start_admin_helper() {
    remote::input::PkexecLauncher launcher;
    return std::make_unique<remote::input::AdminInputClient>(launcher);
}

// Where the user key is kept and what that means; when no key opens the
// stored secrets, also which sealed files of the profile stay shut.
std::pair<std::string, std::string> protection_status(const std::filesystem::path& profile) {
    using remote::identity::ProtectionState;
    ProtectionState state;
    try {
        state = remote::identity::UserProtection().state();
    } catch (const std::exception&) {
        return {};  // no configuration folder: nothing was sealed either
    }
    std::string text = remote::identity::protection_text(state);
    if (state.mode == ProtectionState::Mode::blocked && !profile.empty()) {
        std::string files;
        for (const std::string_view name : {remote::identity::kDeviceKeyFileName, remote::identity::kAccessFileName,
                                            remote::identity::kIdentitySessionFileName}) {
            std::error_code ignored;
            if (!std::filesystem::exists(profile / name, ignored)) continue;
            if (!files.empty()) files += ", ";
            files += name;
        }
        if (!files.empty()) text += " 열 수 없는 파일: " + files + " (" + profile.string() + ")";
    }
    return {std::string(remote::identity::protection_mode_name(state.mode)), std::move(text)};
}

}  // namespace

EncodableValue LanBridge::handle_status(const MethodCall&) { return EncodableValue(status()); }

void LanBridge::cap_presentation_rate(std::uint32_t refresh_rate) {
    if (!frame_interpolation_) return;
    const auto target = static_cast<std::uint32_t>(capped_presentation_rate(refresh_rate, presentation_fps_));
    if (target != presenter_->stats().target_fps) presenter_->configure(true, target);
}

void LanBridge::remember_peer(const remote::engine::SessionStatus& status) {
    if (status.phase != remote::engine::phase::kActive || !status.device_signature_verified || !recent_devices_ ||
        recent_request_id_ == status.request_id) {
        return;
    }
    try {
        recent_request_id_ = status.request_id;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(platform_.system_clock().time_since_epoch()).count();
        recent_devices_->remember(status.peer_public_key, static_cast<std::int64_t>(seconds));
        std::vector<std::string> codes;
        for (const remote::identity::RecentDevice& entry : recent_devices_->entries())
            codes.push_back(remote::identity::device_code(entry.key));
        if (wallpapers_) wallpapers_->prune(codes);
    } catch (const std::exception& e) {
        last_error_ = e.what();
    }
}

void LanBridge::save_peer_wallpaper(const remote::engine::SessionStatus& status) {
    if (!status.peer_wallpaper_received || !status.peer_wallpaper || status.peer_wallpaper->empty() || !wallpapers_ ||
        wallpaper_request_id_ == status.request_id) {
        return;
    }
    try {
        // Only a recent device's wallpaper is kept; any other peer is looked
        // up again at the next poll.
        if (!recent_devices_ || !recent_devices_->find(status.peer_identity)) return;
        wallpaper_request_id_ = status.request_id;
        wallpapers_->store(status.peer_identity, *status.peer_wallpaper);
    } catch (const std::exception& e) {
        last_error_ = e.what();
    }
}

void LanBridge::update_hotkey(const remote::engine::SessionStatus& status) {
    if (status.role != remote::engine::role::kHost || !status.running || !status.device_signature_verified ||
        hotkey_request_id_ == status.request_id) {
        return;
    }
    // A failed registration is no failure of the poll: register_hotkey keeps
    // its text in hotkey_error, and the engine hears false.
    register_hotkey();
    hotkey_request_id_ = status.request_id;
    engine_->report_hotkey(status.request_id, hotkey_registered_);
}

void LanBridge::update_prompt(const remote::engine::SessionStatus& status, bool pending) {
    if (!pending) {
        approval_prompt_->dismiss();
        prompt_request_id_.clear();
        prompt_generation_ = 0;
        return;
    }
    const std::uint64_t generation = status.can_approve ? 0 : status.control_generation;
    if (prompt_request_id_ == status.request_id && prompt_generation_ == generation) return;

    bool known = false;
    if (recent_devices_) {
        const std::optional<remote::identity::PublicKey> key =
            recent_devices_->find(remote::identity::numeric_code(status.peer_identity));
        if (key) {
            known = true;
            if (*key != status.peer_public_key) {
                engine_->respond(remote::engine::kCommandRejectViewing, 0);
                throw std::runtime_error(std::string(kKeyMismatchText));
            }
        }
    }
    approval_prompt_->show_request(status.request_id, generation, peer_code_of(status), known, !status.can_approve,
                                   hotkey_registered_, default_control_, status.clipboard_available,
                                   status.audio_available, status.clipboard_granted, status.audio_granted);
    // Noted only once the prompt is up, so a prompt that failed to show is
    // tried again at the next poll.
    prompt_request_id_ = status.request_id;
    prompt_generation_ = generation;
}

void LanBridge::update_connected_bar(const remote::engine::SessionStatus& status, bool pending) {
    // It stays while a control request is asked in the prompt: the session
    // and what it shares go on meanwhile.
    if (status.role != remote::engine::role::kHost || status.phase != remote::engine::phase::kActive ||
        (pending && status.can_approve)) {
        connected_bar_->dismiss();
        return;
    }
    connected_bar_->show_connected(
        status.request_id, status.control_generation, peer_code_of(status), status.control_granted,
        [this](const std::string& request_id, std::uint64_t generation, bool end_session) {
            connected_bar_action(request_id, generation, end_session);
        },
        status.clipboard_granted, [this] { engine_->pause_clipboard(); },
        [this] { return snapshot().session_window_allowed; });
    connected_bar_->set_sound(
        status.audio_permitted, status.audio_granted, [this](bool on) { engine_->set_audio_enabled(on); },
        status.audio_error);
    connected_bar_->set_clipboard_notice(status.clipboard_not_sent);
    const std::string request_id = status.request_id;
    connected_bar_->set_resume_controls(
        status.control_permitted && status.host_restore_available && hotkey_registered_, status.clipboard_permitted,
        [this, request_id] { engine_->resume_host_feature(request_id, 0); },
        [this, request_id] { engine_->resume_host_feature(request_id, 1); });
    connected_bar_->set_admin_control(status.elevated_windows_allowed, status.admin_helper_attached,
                                      [this](std::uint32_t) { engine_->arm_admin_input(start_admin_helper); });
}

void LanBridge::session_ended(const remote::engine::SessionStatus& status) {
    if (status.running ||
        (status.phase != remote::engine::phase::kClosed && status.phase != remote::engine::phase::kFailed))
        return;
    // Kept so the reason stays visible after listening started again.
    if (!status.error.empty()) {
        last_error_ = status.error;
        ended_error_ =
            EndedError{status.error, status.request_id, status.error == remote::engine::kGaveWayText, std::string()};
    } else if (ended_error_ && ended_error_->explains_next && ended_error_->next == status.request_id &&
               last_error_ == ended_error_->text) {
        // The session it explained is over.
        last_error_.clear();
        ended_error_.reset();
    }
    // A host session that failed before any viewer reached it is not
    // restarted: it would only fail the same way again.
    restart_listening_ = receive_requests_ && (status.role == remote::engine::role::kViewer || status.peer_connected ||
                                               status.phase == remote::engine::phase::kClosed);
    if (presentation_->is_fullscreen()) presentation_->set_fullscreen(false);
}

void LanBridge::expire_ended_error(const remote::engine::SessionStatus& status) {
    if (!ended_error_) return;
    if (last_error_ != ended_error_->text) {
        // Cleared by a new attempt, or replaced by another error.
        ended_error_.reset();
        return;
    }
    const std::string& id = status.request_id;
    if (id.empty() || id == ended_error_->ended) return;
    if (ended_error_->explains_next && (ended_error_->next.empty() || ended_error_->next == id)) {
        ended_error_->next = id;
        return;
    }
    last_error_.clear();
    ended_error_.reset();
}

EncodableList LanBridge::recent_device_list() const {
    EncodableList list;
    if (!recent_devices_) return list;
    for (const remote::identity::RecentDevice& entry : recent_devices_->entries()) {
        const std::string code = remote::identity::device_code(entry.key);
        std::string wallpaper_path;
        std::int64_t revision = 0;
        if (wallpapers_) {
            const std::filesystem::path path = wallpapers_->path(code);
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0) {
                wallpaper_path = path.string();
                // The last-write time in 100 ns since 1601, as the app compares it.
                revision = (static_cast<std::int64_t>(info.st_mtim.tv_sec) + kFileTimeEpochOffset) * 10'000'000 +
                           info.st_mtim.tv_nsec / 100;
            } else if (errno != ENOENT) {
                remote::throw_errno_failure("Read cached wallpaper time", errno);
            }
        }
        list.emplace_back(EncodableMap{{contract::lan::key::kCode, code},
                                       {contract::lan::key::kDisplayCode, remote::identity::numeric_code(code)},
                                       {contract::lan::key::kWallpaperPath, wallpaper_path},
                                       {contract::lan::key::kWallpaperRevision, EncodableValue(revision)},
                                       {contract::lan::key::kLastConnected, EncodableValue(entry.last_seen)}});
    }
    return list;
}

EncodableMap LanBridge::status() {
    const std::uint32_t refresh_rate = platform_.refresh_rate(main_window_.data());

    // 1-2: presentation rate, then the restart a previous poll asked for.
    cap_presentation_rate(refresh_rate);
    if (restart_listening_ && !closing_) {
        restart_listening_ = false;
        start_listening();
    }

    // 3-10: one snapshot drives everything else.
    const remote::engine::SessionStatus s = snapshot();
    expire_ended_error(s);
    remember_peer(s);
    save_peer_wallpaper(s);
    // A trusted device's request that waits only for the hotkey's report is
    // no one's to answer: no prompt offers buttons for it.
    const bool pending =
        s.role == remote::engine::role::kHost && ((s.can_approve && !s.unattended_pending) || s.can_grant_control);
    update_hotkey(s);
    update_prompt(s, pending);
    update_connected_bar(s, pending);
    session_ended(s);

    // 11-13.
    EncodableList recent = recent_device_list();
    const std::string discovery = discovery_error();
    std::string window_error = approval_prompt_->last_error();
    if (window_error.empty()) window_error = connected_bar_->last_error();
    remote::input::ViewerInput& input = viewer_input_->input();
    input.release_if_stale(s.role == remote::engine::role::kViewer && s.control_granted, s.control_generation);

    // 14.
    const remote::viewer::PresenterStats stats = presenter_->stats();
    const bool viewer = s.role == remote::engine::role::kViewer;
    const bool can_retry = identity_ == nullptr || s.phase == remote::engine::phase::kFailed ||
                           (!discovery.empty() && (!s.running || s.phase == remote::engine::phase::kListening));
    std::string error = s.error;
    if (error.empty()) error = last_error_;
    if (error.empty()) error = discovery;
    if (error.empty()) error = window_error;
    if (error.empty()) error = stats.error;
    std::string input_error = s.input_error;
    if (input_error.empty()) input_error = input.last_error();
    if (input_error.empty()) input_error = hotkey_error_;

    EncodableMap map;
    // Identity, access and devices.
    map[contract::lan::key::kPasswordAvailable] = s.password_available;
    map[contract::lan::key::kPasswordPending] = s.password_pending;
    map[contract::lan::key::kAccessError] = s.access_error;
    map[contract::lan::key::kAuthorization] = s.authorization;
    map[contract::lan::key::kPublicKey] = identity_ ? remote::hex_lower(identity_->public_key()) : std::string();
    map[contract::lan::key::kWanId] = wan_session_id_;
    map[contract::lan::key::kPeerIdentity] = s.peer_identity;
    map[contract::lan::key::kSelectedIcePath] = s.selected_ice_path;
    map[contract::lan::key::kLocalCode] =
        identity_ ? remote::identity::numeric_code(identity_->device_code()) : std::string();
    map[contract::lan::key::kLocalIdentity] = identity_ ? identity_->device_code() : std::string();
    map[contract::lan::key::kProfilePath] = data_folder_.string();
    map[contract::lan::key::kWallpaperError] = s.wallpaper_error;
    auto [protection, protection_text] = protection_status(sealed_folder_);
    map[contract::lan::key::kUserProtection] = std::move(protection);
    map[contract::lan::key::kUserProtectionText] = std::move(protection_text);
    map[contract::lan::key::kPeerCode] = peer_code_of(s);
    map[contract::lan::key::kRequestId] = s.request_id;
    map[contract::lan::key::kRecentDevices] = std::move(recent);
    // Session and phase.
    map[contract::lan::key::kListening] = s.phase == remote::engine::phase::kListening;
    map[contract::lan::key::kReceiveRequests] = receive_requests_;
    map[contract::lan::key::kFullscreen] = presentation_->is_fullscreen();
    map[contract::lan::key::kCanRetryInitialize] = can_retry;
    map[contract::lan::key::kPhase] = s.phase;
    map[contract::lan::key::kRole] = s.role;
    map[contract::lan::key::kFailurePhase] = s.failure_phase;
    map[contract::lan::key::kComparison] = s.comparison;
    map[contract::lan::key::kLocalConfirmed] = s.local_confirmed;
    map[contract::lan::key::kPeerConfirmed] = s.peer_confirmed;
    map[contract::lan::key::kCanConfirm] = s.can_confirm;
    map[contract::lan::key::kCanApprove] = s.can_approve;
    // Input control.
    map[contract::lan::key::kControlPhase] = s.control_phase;
    map[contract::lan::key::kControlGeneration] = as_long(s.control_generation);
    map[contract::lan::key::kCanRequestControl] = s.can_request_control;
    map[contract::lan::key::kCanGrantControl] = s.can_grant_control && hotkey_registered_;
    map[contract::lan::key::kCanRevokeControl] = s.can_revoke_control;
    map[contract::lan::key::kControlGranted] = s.control_granted;
    map[contract::lan::key::kControlPermitted] = s.control_permitted;
    map[contract::lan::key::kInputArmed] = input.armed();
    map[contract::lan::key::kInputAwaitingPointer] = viewer_input_->keys_await_pointer();
    map[contract::lan::key::kHotkeyAvailable] = hotkey_registered_;
    map[contract::lan::key::kInputError] = input_error;
    map[contract::lan::key::kInputSent] = as_long(s.input_sent);
    map[contract::lan::key::kInputApplied] = as_long(s.input_applied);
    // Video and presentation.
    map[contract::lan::key::kTextureId] = s.phase == remote::engine::phase::kActive && viewer && stats.published > 0
                                              ? EncodableValue(presenter_->texture_id())
                                              : EncodableValue();
    map[contract::lan::key::kVideoWidth] = as_int(s.video_width);
    map[contract::lan::key::kVideoHeight] = as_int(s.video_height);
    map[contract::lan::key::kVideoFps] = as_int(s.video_fps);
    map[contract::lan::key::kSourceMaxFps] = as_int(s.source_max_fps);
    map[contract::lan::key::kDisplayHz] = as_int(refresh_rate);
    map[contract::lan::key::kPresentationTargetFps] = as_int(stats.target_fps);
    map[contract::lan::key::kInterpolationSkipped] = as_long(stats.interpolation_skipped);
    map[contract::lan::key::kInterpolationWorkMs] = stats.interpolation_work_ms;
    map[contract::lan::key::kInterpolationError] = stats.error;
    map[contract::lan::key::kVideoPreset] = as_int(s.video_preset);
    map[contract::lan::key::kQualityAvailable] = s.quality_available;
    map[contract::lan::key::kQualityPending] = s.quality_pending;
    map[contract::lan::key::kQualityError] = s.quality_error;
    map[contract::lan::key::kCaptured] = as_long(s.captured_frames);
    map[contract::lan::key::kSent] = as_long(s.sent_access_units);
    map[contract::lan::key::kReceived] = as_long(s.received_access_units);
    map[contract::lan::key::kIncompleteFrames] = as_long(s.incomplete_frames);
    map[contract::lan::key::kRecoveryRequests] = as_long(s.recovery_requests);
    map[contract::lan::key::kVideoBacklogDrops] = as_long(s.video_backlog_drops);
    map[contract::lan::key::kCoreReason] = as_long(s.core_reason);
    map[contract::lan::key::kDecoded] = as_long(s.decoded_frames);
    map[contract::lan::key::kPublished] = as_long(stats.published);
    map[contract::lan::key::kDisplayFps] =
        stats.display.complete ? EncodableValue(stats.display.per_second) : EncodableValue();
    map[contract::lan::key::kSourceFps] =
        stats.source.complete ? EncodableValue(stats.source.per_second) : EncodableValue();
    map[contract::lan::key::kReceiveDisplayMs] =
        stats.display.mean_latency_ms ? EncodableValue(*stats.display.mean_latency_ms) : EncodableValue();
    // Adaptive quality and monitors.
    map[contract::lan::key::kAdaptiveBitrate] = as_int(s.adaptive_bitrate);
    map[contract::lan::key::kAdaptiveFps] = as_int(s.adaptive_fps);
    map[contract::lan::key::kAdaptiveAvailable] = s.adaptive_available;
    map[contract::lan::key::kAdaptiveEnabled] = s.adaptive_enabled;
    map[contract::lan::key::kAdaptiveError] = s.adaptive_error;
    map[contract::lan::key::kMonitorsAvailable] = s.monitors_available;
    map[contract::lan::key::kSelectedMonitor] = EncodableValue(static_cast<std::int32_t>(s.selected_monitor));
    map[contract::lan::key::kMonitors] = monitor_list(s);
    // Sound.
    map[contract::lan::key::kAudioAvailable] = s.audio_available;
    map[contract::lan::key::kAudioGranted] = s.audio_granted;
    map[contract::lan::key::kAudioActive] = s.audio_active;
    map[contract::lan::key::kAudioMuted] = s.audio_muted;
    map[contract::lan::key::kAudioError] = s.audio_error;
    map[contract::lan::key::kAudioVolume] = as_int(s.audio_volume);
    map[contract::lan::key::kAudioCodec] = s.audio_codec;
    map[contract::lan::key::kAudioBytes] = as_long(s.audio_bytes);
    map[contract::lan::key::kAudioPackets] = as_long(s.audio_packets);
    map[contract::lan::key::kAudioDropped] = as_long(s.audio_dropped);
    // Features, actions and clipboard.
    map[contract::lan::key::kClipboardAvailable] = s.clipboard_available;
    map[contract::lan::key::kSystemKeysAvailable] = s.system_keys_available;
    map[contract::lan::key::kUserActionsAvailable] = s.user_actions_available;
    map[contract::lan::key::kUserActionPending] = s.user_action_pending;
    map[contract::lan::key::kUserActionError] = as_long(s.user_action_error);
    map[contract::lan::key::kUserActionCompleted] = as_long(s.user_actions_completed);
    map[contract::lan::key::kSystemPermissions] = as_int(s.system_permissions);
    map[contract::lan::key::kSystemError] = as_long(s.system_error);
    map[contract::lan::key::kCursorAvailable] = s.cursor_available;
    map[contract::lan::key::kClipboardGranted] = s.clipboard_granted;
    map[contract::lan::key::kClipboardSending] = s.clipboard_sending;
    map[contract::lan::key::kClipboardReceiving] = s.clipboard_receiving;
    map[contract::lan::key::kClipboardError] = s.clipboard_error;
    map[contract::lan::key::kClipboardNotSent] = s.clipboard_not_sent;
    // Presentation count and errors.
    map[contract::lan::key::kConsumed] = as_long(stats.consumed);
    map[contract::lan::key::kError] = error;
    map[contract::lan::key::kDetail] = s.detail;
    return map;
}

}  // namespace runner
