// The session thread: its start, the running loop's skeleton and both ends of
// a session with their common tail.

#include <malloc.h>
#include <pthread.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "remote/audio/system_audio.hpp"
#include "remote/engine/session_engine_impl.hpp"
#include "remote/engine/session_metrics_report.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace remote::engine {

namespace {

// What the new thread owns until its body returns.
struct StartRecord {
    SessionEngine::Impl* engine;
    SessionOptions options;
    std::shared_ptr<Inbox> inbox;
    ~StartRecord() { wipe_relay_passwords(options); }
};

void session_thread_main(std::stop_token stop, std::unique_ptr<StartRecord> start) {
    pthread_setname_np(pthread_self(), "zerav-session");
    start->engine->run(start->options, start->inbox, std::move(stop));
    start.reset();
    // The session's threads (this one, the media and sound threads) leave
    // their malloc arenas holding the memory they freed; a host that runs
    // session after session for weeks would keep growing. Give it back.
    ::malloc_trim(0);
}

constexpr auto kControlFlushLimit = std::chrono::milliseconds(500);
constexpr auto kControlLinger = std::chrono::milliseconds(250);

[[noreturn]] void fail_transport_deadline() { throw std::runtime_error(std::string(kTransportDeadlineText)); }

// When the transport must be verified: the LAN's short limit holds until the
// transport makes progress (session_engine.hpp).
std::chrono::steady_clock::time_point transport_deadline(const SessionRun& run) {
    const bool long_limit = run.options.wan || run.inbox->transport_progress.load();
    return run.transport_start + (long_limit ? kTransportLimit : kLanTransportLimit);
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
    SessionRun run;
    run.options = std::move(options);
    run.inbox = std::move(inbox_ref);
    run.stop = std::move(stop);
    run.sync.status = &run.status;
    run.sync.host = run.options.host;
    run.sync.inbox = run.inbox;
    run.status.running = true;
    run.status.role = run.options.host ? role::kHost : role::kViewer;
    run.status.phase = phase::kSignaling;
    run.status.peer_code = run.options.wan_peer_code;
    run.peer_callbacks = callbacks(run.inbox);
    // A picture the host's video worker finished wakes the session thread.
    run.host_video.worker.set_done([inbox = run.inbox.get()] { inbox->arrival.signal(); });
    if (platform.session_began) platform.session_began(run.options, run.peer_callbacks);
    run.sync.peer = &run.peer_link;
    if (platform.load_transport_elements && !transport_elements.valid()) {
        try {
            transport_elements = std::async(std::launch::async, platform.load_transport_elements);
        } catch (const std::system_error&) {
            // No thread: the first transport loads them itself.
        }
    }
    try {
        run.timer.emplace();
        publish_status(run.status);
        set_up(run);
        running_loop(run);
        normal_end(run);
    } catch (const std::exception& e) {
        failure_end(run, e);
    }
    // A chosen LAN viewer whose session ended before its transport was
    // verified, in a way an honest viewer's never does, leaves a record that
    // makes its address and key yield to others in the next listens. A
    // verified transport clears the records.
    if (run.lan_viewer_address && lan_records) {
        if (run.status.transport_verified) {
            lan_records->transport_verified(*run.lan_viewer_address, run.answer.public_key);
        } else if (!run.stop.stop_requested()) {
            const bool recorded = lan_viewer_misbehaved(run);
            if (recorded) {
                lan_records->chosen_failed(*run.lan_viewer_address, run.answer.public_key,
                                           std::chrono::steady_clock::now());
            }
            if (platform.lan_choice_ended) platform.lan_choice_ended(recorded);
        }
    }
    // The next listen takes the pool and whoever came meanwhile; those that
    // had this session's offer close and connect again. The pool is still
    // here only while the viewer was not in (a first-time device that left
    // the approval prompt among them).
    if (run.lan_pool && !run.stop.stop_requested()) {
        run.lan_pool->withdraw_offer();
        held_pool = std::move(run.lan_pool);
        held_bind_address = run.options.bind_address;
        held_port = run.options.port;
    }
    run.lan_pool.reset();
    // Text received from the peer stays on the clipboard after the session.
    features_end(run, clipboard_keeper);
    finish(run);
    wipe_relay_passwords(run.options);
}

// Only what an honest viewer's session never does before its transport is
// verified: its transport found no ICE path at all in the short limit (a
// path, however slow the link after it, earns the long one and no record),
// showed another certificate than its answer named, failed, or closed (the
// core closed: the peer left or ended it), or its answer was refused when
// the host's transport applied it. The host's own faults, a stop, and a
// session that gave way leave none.
bool SessionEngine::Impl::lan_viewer_misbehaved(const SessionRun& run) const {
    const std::string& error = run.status.error;
    if (error.empty()) return true;
    if (error == kTransportDeadlineText) return !run.lan_ice_path && !run.inbox->transport_progress.load();
    return run.lan_answer_refused || error == peer::kWebrtcFailedText || error == peer::kCertificateMismatchText;
}

void SessionEngine::Impl::step_lan_pool(SessionRun& run) {
    try {
        run.lan_pool->step(run.lan_check, run.stop, std::chrono::milliseconds{0});
    } catch (const std::exception&) {
        // A failing listener, or the stop the loop sees next: the
        // connections waiting close with it.
        run.lan_pool.reset();
        return;
    }
    // Nothing the host's user approved is lost: the transport is not
    // verified yet, so no prompt has been answered.
    if (run.lan_pool->known_proved() && !lan_records->known(run.answer.public_key)) {
        lan_records->known_returns(std::chrono::steady_clock::now());
        throw std::runtime_error(std::string(kGaveWayText));
    }
}

void SessionEngine::Impl::step_done(SessionRun& run, SessionStep step) {
    if (!platform.session_step) return;
    const auto now = std::chrono::steady_clock::now();
    platform.session_step(step, run.step_began, now);
    run.step_began = now;
}

void SessionEngine::Impl::running_loop(SessionRun& run) {
    if (platform.session_step) run.step_began = std::chrono::steady_clock::now();
    for (;;) {
        if (run.stop.stop_requested()) return;
        if (platform.before_pass) platform.before_pass();
        // A picture the host's video worker finished goes out at once.
        if (run.options.host) collect_video(run);
        if (!run.options.host) check_video_stall(run);
        control_pass_start(run);
        run.sync.check_revocation();
        features_before_drain(run);
        step_done(run, SessionStep::other);
        std::deque<SessionEvent> events = drain(run);
        for (SessionEvent& event : events) {
            if (run.stop.stop_requested()) break;
            run.sync.check_revocation();
            apply_clipboard_pause(run);
            dispatch(run, event);
            if (core_closed(run)) break;
        }
        step_done(run, SessionStep::drain);
        run.sync.sync_core_policy();
        if (core_closed(run)) return;
        if (!unattended_pass(run)) return;
        const auto now = platform.clock();
        if (!run.status.transport_verified && now >= transport_deadline(run)) fail_transport_deadline();
        // The viewer is in once its transport is verified and its key known,
        // or once the host's user approved it: others connecting now are
        // refused as before. Until then the pool takes whoever comes, for
        // the next listen, and a key the host knows takes over.
        if (run.lan_pool && run.status.transport_verified &&
            (run.sync.policy.state >= lan::kStateApproved || lan_records->known(run.answer.public_key))) {
            run.lan_pool.reset();
        }
        if (run.lan_pool && run.status.transport_verified) run.lan_pool->refuse_unknown_proofs();
        if (run.lan_pool) step_lan_pool(run);
        if (!run.active_start && run.sync.policy.state == lan::kStateActive) first_active_pass(run);
        control_pass_end(run);
        if (run.options.host) {
            // The host's picture goes before the clipboard and cursor steps,
            // which take X round trips (the first active pass makes the
            // clipboard's window and connection: 5-8 ms before the first
            // picture); the viewer's steps keep their order.
            quality_step(run);
            host_video_step(run);
            features_after_dispatch(run);
        } else {
            features_after_dispatch(run);
            quality_step(run);
        }
        if (run.active_start) {
            run.status.active_elapsed_ms =
                std::chrono::duration<double, std::milli>(platform.clock() - *run.active_start).count();
        }
        publish_status(run.status);
        step_done(run, SessionStep::other);
        wait_tick(*run.timer, &run.inbox->arrival, run.host_video.wake_fd);
        step_done(run, SessionStep::wait);
    }
}

void SessionEngine::Impl::first_active_pass(SessionRun& run) {
    run.active_start = platform.clock();
    // The clipboard policy, the device image, the display list and the host's
    // capture pipeline start here with their features.
    step_done(run, SessionStep::other);
    features_first_active(run);
    step_done(run, SessionStep::first_active);
    run.status.detail = run.options.host ? kHostActiveDetail : kViewerActiveDetail;
    if (run.options.host) {
        start_host_capture(run);
        step_done(run, SessionStep::capture_start);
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
    return run.sync.core && run.sync.policy.state == lan::kStateClosed;
}

void SessionEngine::Impl::close_peer(SessionRun& run, bool flush_control) {
    if (!run.peer) return;
    if (flush_control) {
        // Closing drops what the control channel still holds (the core's stop
        // or reject). The channel's buffered amount falls to 0 once SCTP took
        // the bytes, not once they left, so the connection is held a little
        // longer after that.
        const auto start = std::chrono::steady_clock::now();
        while (run.peer->control_buffered_amount() > 0 &&
               std::chrono::steady_clock::now() - start < kControlFlushLimit) {
            wait_tick(*run.timer);
        }
        const auto linger_end = std::chrono::steady_clock::now() + kControlLinger;
        while (std::chrono::steady_clock::now() < linger_end) wait_tick(*run.timer);
    }
    run.peer->close();
}

void SessionEngine::Impl::note_lan_ice_path(SessionRun& run) {
    if (!run.lan_viewer_address || !run.peer || run.status.transport_verified || run.stop.stop_requested()) return;
    try {
        run.lan_ice_path = run.peer->selected_path() != "not-selected";
    } catch (const std::exception&) {
        run.lan_ice_path = false;
    }
}

void SessionEngine::Impl::normal_end(SessionRun& run) {
    note_lan_ice_path(run);
    if (run.sync.core && !core_closed(run)) {
        run.sync.plain(rc_session_stop, "Stop local session");
    } else if (run.sync.core) {
        run.sync.sync_core_policy();
    }
    if (run.stop.stop_requested()) run.status.phase = phase::kClosed;
    stop_session_sound(*run.inbox);
    features_before_peer_close(run);
    close_peer(run, true);
    run.timer.reset();
}

void SessionEngine::Impl::failure_end(SessionRun& run, const std::exception& error) {
    if (run.sync.core) {
        rc_session_close(run.sync.core.get());
        RcSessionPolicy policy{};
        if (rc_session_policy(run.sync.core.get(), &policy) == lan::kRcOk) {
            run.status.core_reason = policy.close_reason;
            run.status.local_confirmed = policy.local_confirmed != 0;
            run.status.peer_confirmed = policy.peer_confirmed != 0;
            run.status.transport_verified = policy.verified != 0;
        }
    }
    run.status.failure_phase = run.status.phase;
    note_lan_ice_path(run);
    if (run.stop.stop_requested()) {
        run.status.phase = phase::kClosed;
    } else {
        run.status.phase = phase::kFailed;
        run.status.error = error.what();
    }
    stop_session_sound(*run.inbox);
    features_before_peer_close(run);
    if (run.peer) run.peer->close();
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
    s.clipboard_not_sent.clear();
    s.control_phase = control_phase_text(0);
    stop_session_sound(*run.inbox);
    if (!s.error.empty()) {
        s.detail = s.error;
    } else if (!run.control.ended_by_policy) {
        s.detail = kEndedDetail;
    }
    try {
        write_metrics_report(run.options, s);
    } catch (const std::exception& e) {
        s.error = e.what();
        s.phase = phase::kFailed;
    }
    publish_status(s);
    run.sync.core.reset();
    run.peer_link.peer = nullptr;
    run.peer.reset();
}

}  // namespace remote::engine
