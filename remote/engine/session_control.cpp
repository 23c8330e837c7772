// The viewer's control of the host inside a session: the viewer's input,
// text and remote actions on their way out; on the host, what the session
// core accepted, injected or acted on; the restoration of control after a
// local revocation; input liveness; and the pause for an administrator helper.

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/audio/system_audio.hpp"
#include "remote/common/errors.hpp"
#include "remote/engine/session_engine_impl.hpp"
#include "remote/identity/unattended_access_messages.hpp"
#include "remote/input/service_clients.hpp"
#include "remote/input/session_lock.hpp"
#include "remote/input/xtest_backend.hpp"
#include "remote/lan/control_message.hpp"
#include "remote/media/display_enumeration.hpp"

namespace remote::engine {

namespace {

constexpr auto kActionDeadline = std::chrono::seconds(5);
constexpr std::uint32_t kActionCtrlShiftEsc = 3;
constexpr std::uint32_t kActionLock = 2;
constexpr std::uint32_t kActionSecureAttention = 1;
// The viewer's own input goes out only while the control channel holds at
// most this much with it: the other half of the channel's send buffer, past
// which a message fails the session, stays for the session's other messages.
constexpr std::size_t kInputSendRoom = peer::kMaxControlMessageBytes / 2;

bool system_action_permitted(const SessionStatus& s, std::int32_t action) {
    return s.system_keys_available && action >= 1 && action <= 3 && (s.system_permissions & (1u << (action - 1))) != 0;
}

// A core operation that may produce a message: checked, the message sent.
// Returns whether a message was sent.
template <typename Call>
bool emit_core(SessionRun& run, std::span<std::uint8_t> out, std::string_view step, Call&& call) {
    std::uint64_t written = 0;
    check_core_status(call(out.data(), out.size(), &written), step);
    if (written != 0) transmit_control(run, std::span<const std::uint8_t>(out.data(), written));
    run.sync.sync_core_policy();
    return written != 0;
}

void apply_host_input(SessionRun& run, const RcInputEvent& event, std::span<const std::uint8_t> text);
bool send_local_input(SessionRun& run, std::uint64_t generation, const RcInputEvent& event);
void send_owed_release(SessionRun& run);
std::uint32_t run_user_request(SessionRun& run, const UserRequest& request);
void run_system_action(SessionRun& run, std::int32_t action);
void restore_host_control(SessionRun& run, const HostFeatureResume& resume);

}  // namespace

void set_up_control(SessionRun& run, const SessionPlatform& platform) {
    run.control.clock = platform.clock;
    run.control.x_display = platform.x_display;
    run.control.lock_session = platform.lock_session;
    run.control.start_service_helper = platform.start_service_helper;
    SyncContext& sync = run.sync;
    sync.clock = platform.clock;
    if (run.options.host && run.capabilities.system_keys) {
        sync.security_service_available = input::request_security_service(0) == 0;
    }
    if (run.capabilities.user_actions) {
        UserActionChannel::ExecuteCallback execute;
        if (run.options.host) {
            execute = [&run](const UserRequest& request) { return run_user_request(run, request); };
        }
        run.control.user_actions = std::make_unique<UserActionChannel>(
            run.options.host, sync.binding, [&run](std::vector<std::uint8_t> bytes) { transmit_control(run, bytes); },
            std::move(execute));
        sync.user_actions = run.control.user_actions.get();
    }
}

bool input_desktop_available(SessionRun& run) {
    if (!run.control.input_desktop) {
        run.control.input_desktop = input::XTestBackend::check_input_desktop(run.control.x_display) == 0;
    }
    return *run.control.input_desktop;
}

namespace {

std::uint32_t run_user_request(SessionRun& run, const UserRequest& request) {
    std::lock_guard lock(run.inbox->input_mutex);
    if (run.inbox->revoke_requested || run.stop.stop_requested() || !input_desktop_available(run)) {
        return status::kAccessDenied;
    }
    return remote::lan::execute_user_request(request);
}

}  // namespace

void control_pass_start(SessionRun& run) {
    ControlState& c = run.control;
    c.input_desktop.reset();
    if (!run.options.host) send_owed_release(run);
    if (c.user_actions && !run.options.host && c.user_actions->pending() && c.action_deadline &&
        run.control.clock() >= *c.action_deadline) {
        c.user_actions->expire_pending();
        c.action_deadline.reset();
    }
    Inbox& inbox = *run.inbox;
    if (run.options.host && run.host_input && inbox.admin_input_request && !inbox.admin_input_ack) {
        // The caller starts the elevated helper once this pass has let go of
        // the injector and paused the session's sound.
        try {
            run.host_input->revoke_control();
        } catch (const std::exception& e) {
            run.status.input_error = e.what();
        }
        run.sync.injector_armed = false;
        run.sync.last_input.reset();
        // The next video step opens a new duplicator that continues the media
        // time; the picture under way reads the old one's buffer.
        run.host_video.worker.wait();
        run.host_video.duplicator.reset();
        std::lock_guard lock(inbox.mutex);
        if (inbox.audio) inbox.audio->set_enabled(false);
        inbox.admin_input_ack = true;
        inbox.wake.notify_all();
    }
}

void control_pass_end(SessionRun& run) {
    if (!run.options.host || !run.host_input) return;
    SyncContext& sync = run.sync;
    SessionStatus& s = run.status;
    if (sync.injector_armed) {
        const bool stale = sync.last_input && run.control.clock() - *sync.last_input > kInputLiveness;
        if (stale || !input_desktop_available(run)) {
            s.input_error = kInputLivenessText;
            sync.revoke_input_control();
        }
    }
    if (const auto& outcome = run.control.helper_outcome) {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->error.empty()) {
            s.input_error = outcome->error;
            outcome->error.clear();
        }
    }
    const input::HostInputStats stats = run.host_input->stats();
    s.held_keys = static_cast<std::uint32_t>(stats.held_keys);
    s.held_buttons = stats.held_buttons;
    s.input_released = stats.released;
}

bool dispatch_control_event(SessionRun& run, SessionEvent& event) {
    SyncContext& sync = run.sync;
    SessionStatus& s = run.status;
    if (const auto* input = std::get_if<LocalInput>(&event)) {
        if (run.options.host) return true;
        const RcInputEvent& e = input->event;
        if (e.type == kInputSystemKeys && !system_action_permitted(s, e.a)) return true;
        // A release-all that stands for input given up in the queue counts
        // it. Input goes out only after a release still owed, and only with
        // room in the control channel; without, it is given up as well and a
        // release is owed.
        s.input_shed += input->given_up;
        send_owed_release(run);
        if (run.control.release_owed || !send_local_input(run, input->generation, e)) {
            if (input->given_up == 0) ++s.input_shed;
            run.control.release_owed = std::max(run.control.release_owed.value_or(0), input->generation);
        }
    } else if (const auto* text = std::get_if<LocalText>(&event)) {
        if (run.options.host) return true;
        send_owed_release(run);
        const std::size_t size = lan::kControlMessageSize + text->text.size();
        if (run.control.release_owed || run.sync.peer->control_buffered() + size > kInputSendRoom) {
            ++s.input_shed;
            run.control.release_owed = std::max(run.control.release_owed.value_or(0), text->generation);
            return true;
        }
        std::array<std::uint8_t, 112 + 1024> out{};
        if (emit_core(run, out, "Validate local text", [&](std::uint8_t* o, std::uint64_t n, std::uint64_t* w) {
                return rc_session_send_text(sync.core.get(), text->generation,
                                            reinterpret_cast<const std::uint8_t*>(text->text.data()), text->text.size(),
                                            o, n, w);
            })) {
            ++s.text_sent;
        }
    } else if (const auto* action = std::get_if<ActionRequest>(&event)) {
        if (run.options.host) return true;
        UserActionChannel* channel = run.control.user_actions.get();
        if (!channel) throw std::logic_error(std::string(kActionCapabilityText));
        // A request queued behind one still outstanding is dropped: the channel
        // takes one at a time, and its refusal would end the session.
        if (channel->pending()) return true;
        const lan::UserActionContext context{
            sync.policy.viewer_input_active != 0 && action->generation == s.control_generation, action->generation,
            s.system_permissions};
        channel->send_request(context, action->request);
        run.control.action_deadline = run.control.clock() + kActionDeadline;
        sync.sync_core_policy();
    } else if (const auto* resume = std::get_if<HostFeatureResume>(&event)) {
        if (resume->kind != kResumeRemoteControl) return false;
        restore_host_control(run, *resume);
    } else if (const auto* hotkey = std::get_if<HotkeyStatus>(&event)) {
        if (!run.options.host || hotkey->request_id != s.request_id) return true;
        run.control.hotkey_reported = true;
        run.control.hotkey_registered = hotkey->registered;
    } else if (auto* entry = std::get_if<PasswordEntry>(&event)) {
        if (run.options.host || entry->peer_id != s.request_id || sync.policy.state != lan::kStateConfirmed ||
            !s.password_available || s.password_pending || !entry->password) {
            return true;
        }
        // The message wipes itself when it goes out of scope.
        const identity::SecretBytes message =
            identity::encode_unattended_message(identity::kUnattendedPassword, sync.binding, entry->password->bytes());
        transmit_control(run, message.span());
        s.password_pending = true;
        s.access_error.clear();
    } else {
        return false;
    }
    return true;
}

namespace {

// The viewer's own input event through the core, when the control channel
// has room for it. Returns false, sending nothing, when it has not.
bool send_local_input(SessionRun& run, std::uint64_t generation, const RcInputEvent& event) {
    if (run.sync.peer->control_buffered() + lan::kControlMessageSize > kInputSendRoom) return false;
    std::array<std::uint8_t, 112> out{};
    if (emit_core(run, out, "Validate local input", [&](std::uint8_t* o, std::uint64_t n, std::uint64_t* w) {
            return rc_session_send_input(run.sync.core.get(), generation, &event, o, n, w);
        })) {
        ++run.status.input_sent;
        run.sync.input_sent(run.control.clock());
    }
    return true;
}

// Input given up for want of room is followed, once there is room, by a
// release-all: nothing it would have let go of stays held on the host.
void send_owed_release(SessionRun& run) {
    std::optional<std::uint64_t>& owed = run.control.release_owed;
    if (owed && send_local_input(run, *owed, RcInputEvent{kInputReleaseAll, 0, 0, 0, 0})) owed.reset();
}

void restore_host_control(SessionRun& run, const HostFeatureResume& resume) {
    SyncContext& sync = run.sync;
    const SessionStatus& s = run.status;
    const Inbox& inbox = *run.inbox;
    if (!run.options.host || sync.policy.state != lan::kStateActive || resume.peer_id != s.request_id) return;
    if (!s.control_permitted || !s.host_restore_available || sync.policy.input_control_state != lan::kInputNone ||
        resume.generation != s.control_generation) {
        return;
    }
    if (resume.sequence != inbox.resume_sequences[kResumeRemoteControl] || inbox.revoke_requested) return;
    sync.pending_restore = resume;
    std::vector<std::uint8_t> message;
    encode_host_restore_message(message, sync.binding, s.control_generation);
    transmit_control(run, message);
}

}  // namespace

void receive_user_action(SessionRun& run, std::span<const std::uint8_t> bytes) {
    SyncContext& sync = run.sync;
    const lan::UserActionContext context{sync.policy.host_input_active != 0, run.status.control_generation,
                                         run.status.system_permissions};
    run.control.user_actions->receive(context, bytes);
    if (!run.control.user_actions->pending()) run.control.action_deadline.reset();
    sync.sync_core_policy();
}

void after_core_receive(SessionRun& run, const RcInputEvent& event, std::span<const std::uint8_t> text) {
    if (!run.options.host) return;
    SyncContext& sync = run.sync;
    Inbox& inbox = *run.inbox;
    // A request that answers this host's restoration is granted at once while
    // nothing overtook the restoration.
    if (sync.pending_restore && sync.policy.host_has_input_request != 0) {
        const HostFeatureResume restore = *sync.pending_restore;
        sync.pending_restore.reset();
        const std::uint64_t generation = run.status.control_generation;
        if (restore.sequence == inbox.resume_sequences[kResumeRemoteControl] && restore.generation + 1 == generation &&
            !inbox.revoke_requested) {
            sync.grant_input(generation, "Restore locally approved input");
        }
    }
    if (!run.host_input || sync.policy.host_input_active == 0 || inbox.revoke_requested || inbox.admin_input_request ||
        run.host_video.monitor_switch) {
        return;
    }
    try {
        apply_host_input(run, event, text);
    } catch (const std::exception& e) {
        run.status.input_error = e.what();
        sync.revoke_input_control();
    }
}

namespace {

void start_service_helper(SessionRun& run) {
    ControlState& c = run.control;
    if (c.helper_outcome && c.helper_start.joinable()) {
        // One start at a time; a finished worker is joined before the next.
        std::unique_lock lock(c.helper_outcome->mutex, std::try_to_lock);
        if (!lock.owns_lock() || c.helper_outcome->running) return;
        lock.unlock();
        c.helper_start.join();
    }
    if (!c.helper_outcome) c.helper_outcome = std::make_shared<HelperStartOutcome>();
    auto outcome = c.helper_outcome;
    {
        std::lock_guard lock(outcome->mutex);
        outcome->running = true;
    }
    c.helper_start = std::jthread([outcome, host_input = run.host_input, start = run.control.start_service_helper] {
        std::string error;
        try {
            if (start) {
                start(*host_input);
            } else {
                host_input->start_admin_helper_via_service();
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard lock(outcome->mutex);
        if (!error.empty()) outcome->error = error;
        outcome->running = false;
    });
}

}  // namespace

namespace {

void apply_host_input(SessionRun& run, const RcInputEvent& event, std::span<const std::uint8_t> text) {
    SyncContext& sync = run.sync;
    SessionStatus& s = run.status;
    input::HostInput& host_input = *run.host_input;
    if (!sync.injector_armed) {
        // The elevated helper starts beside the session: building its client
        // takes seconds, and the passes must go on meanwhile.
        if ((sync.permission_mask & kPermissionElevatedWindows) != 0) start_service_helper(run);
        host_input.grant_control();
        sync.injector_armed = true;
    }
    if (run.inbox->revoke_requested || run.stop.stop_requested()) {
        host_input.revoke_control();
        sync.injector_armed = false;
        return;
    }
    if (!text.empty()) {
        ++s.text_received;
        if (host_input.commit_text(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()))) {
            ++s.text_applied;
        }
    }
    if (event.type == 0) return;
    ++s.input_received;
    if (event.type == kInputReleaseAll) {
        host_input.release_all();
        sync.last_input.reset();
        return;
    }
    if (event.type == kInputSystemKeys) {
        run_system_action(run, event.a);
        return;
    }
    sync.last_input = run.control.clock();
    RcInputEvent injected = event;
    bool virtual_desktop = false;
    const bool pointer = event.type == kInputPointerMove || event.type == kInputButton || event.type == kInputWheel;
    if (pointer && s.selected_monitor != 0 && static_cast<std::size_t>(s.selected_monitor) < run.displays.size()) {
        // Positions on another display than the primary one travel across
        // the whole X root window.
        ControlState& c = run.control;
        if (!c.desktop) c.desktop.emplace(run.control.x_display);
        const media::DesktopPoint point =
            media::map_to_desktop(run.displays[static_cast<std::size_t>(s.selected_monitor)].rectangle,
                                  media::x11_desktop_rectangle(*c.desktop), static_cast<std::uint32_t>(event.a),
                                  static_cast<std::uint32_t>(event.b));
        injected.a = static_cast<std::int32_t>(point.x);
        injected.b = static_cast<std::int32_t>(point.y);
        virtual_desktop = true;
    }
    if (host_input.apply(injected, virtual_desktop)) ++s.input_applied;
}

}  // namespace

namespace {

void run_system_action(SessionRun& run, std::int32_t action) {
    SessionStatus& s = run.status;
    if (!system_action_permitted(s, action)) {
        s.system_error = status::kAccessDenied;
        run.sync.sync_core_policy();
        return;
    }
    input::HostInput& host_input = *run.host_input;
    host_input.release_all();
    {
        std::lock_guard lock(run.inbox->input_mutex);
        if (!run.inbox->revoke_requested && !run.stop.stop_requested()) {
            std::uint32_t result = 0;
            switch (static_cast<std::uint32_t>(action)) {
            case kActionSecureAttention: result = input::request_security_service(1); break;
            case kActionLock:
                result = run.control.lock_session ? run.control.lock_session() : input::lock_user_session();
                break;
            case kActionCtrlShiftEsc: {
                // Ctrl, Shift, Esc down, then up in the reverse order.
                static constexpr std::array<std::pair<std::int32_t, bool>, 6> kKeys{
                    {{29, true}, {42, true}, {1, true}, {1, false}, {42, false}, {29, false}}};
                for (const auto& [scan, down] : kKeys) {
                    if (!host_input.apply(RcInputEvent{kInputKey, scan, 0, down ? 1 : 0, 0}, false)) {
                        result = host_input.stats().last_error;
                        if (result == 0) result = status::kAccessDenied;
                        break;
                    }
                }
                break;
            }
            default: break;
            }
            s.system_error = result;
            if (result == 0) ++s.input_applied;
        }
    }
    run.sync.sync_core_policy();
}

}  // namespace

}  // namespace remote::engine
