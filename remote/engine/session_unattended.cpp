// Unattended access: a host grants a trusted device or a device password
// without the approval window, re-checks such a grant while the session
// runs, and the viewer learns whether a password may be tried and how the
// try went.

#include <stdexcept>
#include <string>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/unattended_access_messages.hpp"

namespace remote::engine {

namespace {

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

void send_unattended(SessionRun& run, std::uint8_t kind, std::uint8_t value) {
    const std::uint8_t payload[1] = {value};
    const identity::SecretBytes message = identity::encode_unattended_message(kind, run.sync.binding, payload);
    transmit_control(run, message.span());
}

}  // namespace

bool unattended_pass(SessionRun& run) {
    if (!run.options.host || !run.options.access_policy) return true;
    identity::AccessPolicy& access = *run.options.access_policy;
    SyncContext& sync = run.sync;
    ControlState& c = run.control;

    // A password change holds the policy's lock through its derivation; the
    // re-check may wait behind it, and then ends the session (the change
    // moved the policy on) before the events that queued meanwhile are drained.
    if (sync.unattended_grant && !access.still_grants(*sync.unattended_grant)) {
        if (run.host_input) {
            try {
                run.host_input->revoke_control();
            } catch (const std::exception& e) {
                run.status.input_error = e.what();
            }
        }
        sync.injector_armed = false;
        sync.plain(rc_session_stop, "Revoke changed unattended policy");
        run.status.detail = kUnattendedPolicyChangedDetail;
        c.ended_by_policy = true;
        return false;
    }

    run.status.unattended_pending = false;
    if (sync.policy.host_awaiting_approval == 0) return true;
    if (!c.hotkey_reported) {
        // A trusted device's grant waits for the hotkey's report; until then
        // its request is no one's to answer. Any other device's request is
        // the user's at once.
        if (!c.trusted_device) c.trusted_device = access.grant_for_device(run.status.peer_public_key).has_value();
        run.status.unattended_pending = *c.trusted_device;
        return true;
    }
    if (!c.trusted_grant_tried) {
        c.trusted_grant_tried = true;
        const std::optional<identity::AccessGrant> grant = access.grant_for_device(run.status.peer_public_key);
        // A device that may take control is only let in unattended while the
        // local emergency-stop hotkey is registered.
        if (grant && (!grant->allow_control || c.hotkey_registered)) {
            sync.authorize_local_access(*grant, authorization::kTrustedDevice);
            return true;
        }
    }
    if (!c.password_offered && run.capabilities.access) {
        c.password_offered = true;
        send_unattended(run, identity::kUnattendedHostStatus, access.settings().password_enabled ? 1 : 0);
    }
    return true;
}

void receive_unattended(SessionRun& run, std::span<const std::uint8_t> bytes) {
    SyncContext& sync = run.sync;
    SessionStatus& s = run.status;
    const identity::UnattendedMessage message = identity::decode_unattended_message(bytes, sync.binding);
    const std::uint32_t state = sync.policy.state;
    const bool host = run.options.host;
    if (message.kind == identity::kUnattendedHostStatus && !host && state == lan::kStateConfirmed) {
        s.password_available = message.payload[0] != 0;
    } else if (message.kind == identity::kUnattendedPassword && host && sync.policy.host_awaiting_approval != 0 &&
               run.options.access_policy && run.control.hotkey_reported) {
        identity::PasswordVerification check = run.options.access_policy->verify_password(message.payload);
        if (check.grant && check.grant->allow_control && !run.control.hotkey_registered) {
            check.result = identity::PasswordCheck::unavailable;
            check.grant.reset();
        }
        send_unattended(run, identity::kUnattendedResult, static_cast<std::uint8_t>(check.result));
        if (check.grant) sync.authorize_local_access(*check.grant, authorization::kPassword);
    } else if (message.kind == identity::kUnattendedResult && !host && s.password_pending &&
               state == lan::kStateConfirmed) {
        s.password_pending = false;
        switch (message.payload[0]) {
        case 0: s.access_error.clear(); break;
        case 1: s.access_error = kPasswordWrongText; break;
        case 2: s.access_error = kPasswordOffText; break;
        default: s.access_error = kPasswordLockedText; break;
        }
    } else if (state != lan::kStateApproved && state != lan::kStateActive) {
        fail(kUnattendedPhaseText);
    }
}

}  // namespace remote::engine
