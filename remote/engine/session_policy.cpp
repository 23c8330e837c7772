#include "remote/engine/session_policy.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::engine {

void check_core_status(RcResult result, std::string_view step) {
    if (result == lan::kRcOk) return;
    throw std::runtime_error(std::string(step) + " rejected (session core " + std::to_string(result) + ")");
}

void SyncContext::send(std::span<const std::uint8_t> message) {
    if (!message.empty()) peer->send_control(message);
}

void SyncContext::emit(std::string_view step, const Call& call) {
    std::array<std::uint8_t, 112> out{};
    std::uint64_t written = 0;
    check_core_status(call(out.data(), out.size(), &written), step);
    send(std::span(out.data(), written));
    sync_core_policy();
}

void SyncContext::plain(Emitting operation, std::string_view step) {
    emit(step, [&](std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) {
        return operation(core.get(), out, capacity, written);
    });
}

void SyncContext::grant_input(std::uint64_t request_id, std::string_view step) {
    emit(step, [&](std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) {
        return rc_session_grant_input(core.get(), request_id, out, capacity, written);
    });
}

void SyncContext::deny_input(std::uint64_t request_id, std::string_view step) {
    emit(step, [&](std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) {
        return rc_session_deny_input(core.get(), request_id, out, capacity, written);
    });
}

void SyncContext::accept_permissions(bool with_input, std::string_view step) {
    emit(step, [&](std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written) {
        return rc_session_accept_permissions(core.get(), with_input ? 1 : 0, out, capacity, written);
    });
}

void SyncContext::sync_core_policy() {
    SessionStatus& s = *status;
    const RcSessionPolicy before = policy;
    check_core_status(rc_session_policy(core.get(), &policy), "Read session policy");
    const RcSessionPolicy& p = policy;

    if (before.input_control_state == lan::kInputNone && p.input_control_state != lan::kInputNone) {
        s.input_error.clear();
    }
    if (!host && before.viewer_input_active == 0 && p.viewer_input_active != 0) {
        last_input_sent.reset();
        input_gap_ended.reset();
    }
    if (!host && before.viewer_input_active != 0 && p.viewer_input_active == 0 && p.state == lan::kStateActive &&
        !revoking_here_) {
        s.input_error = viewer_input_went_silent() ? kControlEndedViewerSilentText : kControlEndedByHostText;
    }
    if (!host && before.input_control_state == lan::kInputRequested && p.input_control_state == lan::kInputNone &&
        p.state == lan::kStateActive && !revoking_here_) {
        s.input_error = kControlRequestDeclinedText;
    }

    s.local_confirmed = p.local_confirmed != 0;
    s.peer_confirmed = p.peer_confirmed != 0;
    s.transport_verified = p.verified != 0;
    s.can_approve = p.host_awaiting_approval != 0;
    s.core_reason = p.close_reason;
    s.control_generation = p.input_request_id;
    s.can_request_control = p.viewer_may_request_input != 0;
    s.can_grant_control = p.host_has_input_request != 0;

    const bool host_input_active = p.host_input_active != 0;
    const bool viewer_input_active = p.viewer_input_active != 0;
    s.can_confirm = p.state == lan::kStateVerified && p.local_confirmed == 0;
    s.can_revoke_control = p.input_control_state != lan::kInputNone && p.state == lan::kStateActive;
    s.control_granted = viewer_input_active || host_input_active;
    s.admin_helper_attached = host_input && host_input->has_admin_helper();
    const bool window_rights = host && host_input_active && !inbox->revoke_requested;
    s.session_window_allowed = window_rights && (permission_mask & 0x40) != 0;
    s.elevated_windows_allowed = window_rights && (permission_mask & 0x80) != 0;

    if (s.system_keys_available) {
        if (host) {
            s.system_permissions =
                host_input_active
                    ? (permission_mask & kPermissionSystemKeyBits) |
                          (security_service_available ? permission_mask & kPermissionSecureAttention : 0) |
                          kPermissionTaskManager
                    : 0;
            if (p.state == lan::kStateActive && s.transport_verified && s.device_signature_verified) {
                const SystemKeyStatus now{s.control_generation, s.system_permissions, s.system_error};
                if (!sent_system_keys || *sent_system_keys != now) {
                    std::vector<std::uint8_t> message;
                    encode_system_key_message(message, binding, now);
                    peer->send_control(message);
                    sent_system_keys = now;
                }
            }
        } else {
            s.system_permissions = viewer_input_active && received_system_keys.generation == p.input_request_id
                                       ? received_system_keys.permissions
                                       : 0;
            s.system_error = received_system_keys.status;
        }
    }

    if (user_actions != nullptr) {
        s.user_action_pending = user_actions->pending();
        s.user_action_error = user_actions->last_result();
        s.user_actions_completed = user_actions->last_completed_sequence();
    }

    s.control_phase = control_phase_text(p.input_control_state);

    if (host_input && injector_armed && !host_input_active) {
        injector_armed = false;
        last_input.reset();
        revoke_on_injector();
    }

    const bool viewer_active = p.viewer_active != 0;
    if (viewer_active != video_accepted) {
        if (viewer_active) {
            // The old objects go before the new device: each borrows its device.
            converter.reset();
            decoder.reset();
            gpu = std::make_unique<media::GpuDevice>();
            decoder = std::make_unique<media::DxvaH264Decoder>(*gpu, video_format);
            converter = std::make_unique<media::GpuColorConverter>(*gpu, video_format.width, video_format.height,
                                                                   video_format.width, video_format.height,
                                                                   media::kRotationIdentity);
        }
        video_accepted = viewer_active;
        peer->accept_video(viewer_active);
    }

    if (const std::string_view phase = phase_for_core_state(p.state); !phase.empty()) s.phase = phase;

    if (s.transport_verified && s.comparison.empty()) {
        Bytes32 transcript{};
        check_core_status(rc_session_read_transcript(core.get(), transcript.data()), "Read comparison");
        s.comparison = hex_upper_grouped(transcript, true);
    }
}

void SyncContext::input_sent(Clock::time_point now) {
    if (last_input_sent && now - *last_input_sent > kInputLiveness) input_gap_ended = now;
    last_input_sent = now;
}

bool SyncContext::viewer_input_went_silent() const {
    if (!clock) return false;
    const Clock::time_point now = clock();
    // Input held back on this side goes out in a burst once the thread that
    // held it runs again, just before the host's end is read: the silence
    // that had ended then counts too.
    return (last_input_sent && now - *last_input_sent >= kInputLiveness) ||
           (input_gap_ended && now - *input_gap_ended <= kInputLiveness);
}

void SyncContext::authorize_local_access(const identity::AccessGrant& grant, std::string_view authorization) {
    clipboard_grant = grant.allow_clipboard;
    status->clipboard_permitted = grant.allow_clipboard;
    status->control_permitted = grant.allow_control;
    permission_mask = grant.system_permissions;
    accept_permissions(grant.allow_control, "Authorize device-local access");
    unattended_grant = grant;
    status->authorization = authorization;
}

void SyncContext::revoke_on_injector() {
    if (!host_input) return;
    try {
        host_input->revoke_control();
    } catch (const std::exception& e) {
        status->input_error = e.what();
    }
}

void SyncContext::revoke_input_control() {
    pending_restore.reset();
    revoke_on_injector();
    injector_armed = false;
    last_input.reset();
    revoking_here_ = true;
    try {
        plain(rc_session_revoke_input, "Revoke input control");
    } catch (...) {
        revoking_here_ = false;
        throw;
    }
    revoking_here_ = false;
}

void SyncContext::check_revocation() {
    if (!inbox->revoke_requested.exchange(false)) return;
    {
        std::lock_guard lock(inbox->mutex);
        if (!inbox->input_error.empty()) status->input_error = inbox->input_error;
    }
    revoke_input_control();
}

void SyncContext::receive_system_keys(std::span<const std::uint8_t> bytes) {
    received_system_keys = decode_system_key_message(bytes, binding);
    sync_core_policy();
}

}  // namespace remote::engine
