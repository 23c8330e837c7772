#pragma once
// Inside the session engine: the engine's own state (Impl) and the state one
// session thread keeps for the life of its run (SessionRun). Only the
// engine's sources include this.

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_policy.hpp"
#include "remote/lan/lan_signaling.hpp"

namespace remote::lan {

// What the session thread keeps for one session. Members are destroyed in
// reverse order, so objects that borrow others are declared after them.
struct SessionRun {
    SessionOptions options;
    std::shared_ptr<Inbox> inbox;
    std::stop_token stop;
    SessionStatus status;  // the working copy; published into the engine
    peer::PeerCallbacks peer_callbacks;
    std::optional<SessionTimer> timer;
    std::shared_ptr<input::HostInput> host_input;  // host; also held by the engine
    SyncContext sync;                              // the session core and what follows from it
    SignalingSocket signaling;                     // LAN: until the device proofs are exchanged
};

class SessionEngine::Impl {
public:
    Impl(remote::DecodedFrameSink sink, std::int32_t frame_option, SessionPlatform platform);

    // The session thread's body: set-up, the running loop and the end. Every
    // failure is caught and becomes the final status.
    void run(SessionOptions options, std::shared_ptr<Inbox> inbox, std::stop_token stop);
    // Copy-assigns the working status into the engine's status.
    void publish_status(const SessionStatus& status);

    remote::DecodedFrameSink sink;
    std::int32_t frame_option;
    SessionPlatform platform;

    mutable std::mutex mutex;  // the engine mutex
    SessionStatus status;
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<input::HostInput> host_input;
    std::jthread thread;

private:
    void set_up(SessionRun& run);
    void listen_for_viewer(SessionRun& run);
    void running_loop(SessionRun& run);
    std::deque<SessionEvent> drain(SessionRun& run);
    bool core_closed(const SessionRun& run) const;
    void dispatch(SessionRun& run, SessionEvent& event);
    void normal_end(SessionRun& run);
    void failure_end(SessionRun& run, const std::exception& error);
    void finish(SessionRun& run);
};

// Starts the session thread for `engine` (named "zerav-session"); the thread
// owns the options and one Inbox reference until `run` returns. Throws what
// creating the thread throws.
std::jthread start_session_thread(SessionEngine::Impl& engine, SessionOptions options, std::shared_ptr<Inbox> inbox);

}  // namespace remote::lan
