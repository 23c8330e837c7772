// The session thread: its start, the running loop's skeleton and both ends of
// a session with their common tail.

#include <pthread.h>

#include <stdexcept>
#include <utility>

#include "remote/audio/system_audio.hpp"
#include "remote/engine/session_engine_impl.hpp"
#include "remote/engine/session_metrics_report.hpp"

namespace remote::lan {
namespace {

// What the new thread owns until its body returns.
struct StartRecord {
    SessionEngine::Impl* engine;
    SessionOptions options;
    std::shared_ptr<Inbox> inbox;
};

void session_thread_main(std::stop_token stop, std::unique_ptr<StartRecord> start) {
    pthread_setname_np(pthread_self(), "zerav-session");
    start->engine->run(start->options, start->inbox, std::move(stop));
    start.reset();
}

// Takes the session's sound out of the Inbox and switches it off.
void stop_session_sound(Inbox& inbox) {
    std::shared_ptr<audio::SystemAudio> sound;
    {
        std::lock_guard lock(inbox.mutex);
        sound = std::move(inbox.audio);
    }
    if (sound) sound->set_enabled(false);
}

}  // namespace

std::jthread start_session_thread(SessionEngine::Impl& engine, SessionOptions options, std::shared_ptr<Inbox> inbox) {
    // A shared owner: the body may only be copied into the thread, and the
    // record has to be gone when the body is.
    auto record = std::make_shared<std::unique_ptr<StartRecord>>(
        std::make_unique<StartRecord>(StartRecord{&engine, std::move(options), std::move(inbox)}));
    std::function<void(std::stop_token)> body = [record](std::stop_token stop) {
        session_thread_main(std::move(stop), std::move(*record));
    };
    if (engine.platform.start_thread) return engine.platform.start_thread(std::move(body));
    return std::jthread(std::move(body));
}

void SessionEngine::Impl::run(SessionOptions options, std::shared_ptr<Inbox> inbox_ref, std::stop_token stop) {
    SessionRun run{std::move(options), std::move(inbox_ref), std::move(stop), {}, {}, {}, {}, {}, {}};
    run.sync.status = &run.status;
    run.sync.host = run.options.host;
    run.sync.inbox = run.inbox;
    run.status.running = true;
    run.status.role = run.options.host ? role::kHost : role::kViewer;
    run.status.phase = phase::kSignaling;
    run.status.peer_code = run.options.wan_peer_code;
    run.peer_callbacks = callbacks(run.inbox);
    if (platform.session_began) platform.session_began(run.options, run.peer_callbacks);
    try {
        run.timer.emplace();
        publish_status(run.status);
        set_up(run);
        running_loop(run);
        normal_end(run);
    } catch (const std::exception& e) {
        failure_end(run, e);
    }
    finish(run);
}

void SessionEngine::Impl::set_up(SessionRun& run) {
    if (run.options.host && !run.options.wan) listen_for_viewer(run);
    if (run.options.host) {
        run.status.peer_connected = true;
        run.status.phase = phase::kSignaling;
        publish_status(run.status);
    }
}

void SessionEngine::Impl::listen_for_viewer(SessionRun& run) {
    SignalingSocket listener = listen_lan_signaling(run.options.bind_address, run.options.port);
    run.status.phase = phase::kListening;
    run.status.detail = kListeningDetail;
    publish_status(run.status);
    run.signaling = accept_lan_viewer(listener, run.stop);
}

void SessionEngine::Impl::running_loop(SessionRun& run) {
    for (;;) {
        if (run.stop.stop_requested()) return;
        if (platform.before_pass) platform.before_pass();
        if (run.sync.core) run.sync.check_revocation();
        std::deque<SessionEvent> events = drain(run);
        for (SessionEvent& event : events) {
            if (run.stop.stop_requested()) break;
            if (run.sync.core) run.sync.check_revocation();
            dispatch(run, event);
            if (core_closed(run)) break;
        }
        if (run.sync.core) {
            run.sync.sync_core_policy();
            if (core_closed(run)) return;
        }
        publish_status(run.status);
        wait_tick(*run.timer);
    }
}

std::deque<SessionEvent> SessionEngine::Impl::drain(SessionRun& run) {
    std::deque<SessionEvent> taken;
    std::lock_guard lock(run.inbox->mutex);
    run.status.video_backlog_drops = run.inbox->video_backlog_drops;
    if (!run.inbox->error.empty()) throw std::runtime_error(run.inbox->error);
    taken.swap(run.inbox->events);
    return taken;
}

bool SessionEngine::Impl::core_closed(const SessionRun& run) const {
    return run.sync.core && run.sync.policy.state == kStateClosed;
}

void SessionEngine::Impl::dispatch(SessionRun& run, SessionEvent& event) {
    if (const auto* preferences = std::get_if<ClipboardPreferences>(&event)) {
        run.options.clipboard_send = preferences->send;
        run.options.clipboard_receive = preferences->receive;
    }
}

void SessionEngine::Impl::normal_end(SessionRun& run) {
    if (run.stop.stop_requested()) run.status.phase = phase::kClosed;
    run.timer.reset();
}

void SessionEngine::Impl::failure_end(SessionRun& run, const std::exception& error) {
    run.status.failure_phase = run.status.phase;
    if (run.stop.stop_requested()) {
        run.status.phase = phase::kClosed;
    } else {
        run.status.phase = phase::kFailed;
        run.status.error = error.what();
    }
    stop_session_sound(*run.inbox);
}

void SessionEngine::Impl::finish(SessionRun& run) {
    SessionStatus& s = run.status;
    if (run.host_input) {
        try {
            run.host_input->revoke_control();
        } catch (const std::exception& e) {
            s.input_error = e.what();
        }
        const auto stats = run.host_input->stats();
        s.held_keys = static_cast<std::uint32_t>(stats.held_keys);
        s.held_buttons = stats.held_buttons;
        s.input_released = stats.released;
    }
    {
        std::lock_guard lock(mutex);
        host_input.reset();
    }
    {
        std::lock_guard lock(run.inbox->mutex);
        if (!run.inbox->input_error.empty()) s.input_error = run.inbox->input_error;
        run.inbox->closing = true;
        run.inbox->events.clear();
        run.inbox->wake.notify_all();
    }
    s.running = false;
    s.can_confirm = false;
    s.can_approve = false;
    s.can_request_control = false;
    s.can_grant_control = false;
    s.can_revoke_control = false;
    s.control_granted = false;
    s.audio_granted = false;
    s.audio_active = false;
    s.clipboard_granted = false;
    s.clipboard_sending = false;
    s.clipboard_receiving = false;
    s.control_phase = control_phase_text(0);
    stop_session_sound(*run.inbox);
    s.detail = s.error.empty() ? std::string(kEndedDetail) : s.error;
    try {
        write_metrics_report(run.options, s);
    } catch (const std::exception& e) {
        s.error = e.what();
        s.phase = phase::kFailed;
    }
    publish_status(s);
}

}  // namespace remote::lan
