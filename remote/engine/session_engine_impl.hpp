#pragma once
// Inside the session engine: the engine's own state (Impl) and the state one
// session thread keeps for the life of its run (SessionRun). Only the
// engine's sources include this.

#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remote/engine/session_capabilities.hpp"
#include "remote/engine/session_control.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_features.hpp"
#include "remote/engine/session_policy.hpp"
#include "remote/engine/session_video.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/quality_negotiator.hpp"
#include "remote/lan/signal_message.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_forward.hpp"
#include "remote/media/display_info.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/h264_types.hpp"
#include "remote/media/hardware_h264_encoder.hpp"
#include "remote/peer/peer.hpp"

namespace remote::engine {

using remote::lan::LanViewerCandidates;
using remote::lan::QualityNegotiator;
using remote::lan::SignalingSocket;

// The session's peer connection as the policy synchronisation uses it.
class PeerConnectionLink final : public PeerLink {
public:
    peer::Peer* peer = nullptr;
    void send_control(std::span<const std::uint8_t> bytes) override { peer->send_control(bytes); }
    void accept_video(bool accepted) override { peer->accept_video(accepted); }
    std::uint32_t rtt() override { return peer->rtt(); }
    std::size_t control_buffered() override { return peer->control_buffered_amount(); }
};

// What the session thread keeps for one session. Members are destroyed in
// reverse order, so objects that borrow others are declared after them: the
// host's GPU device before its encoder, the peer before its link.
struct SessionRun {
    SessionOptions options;
    std::shared_ptr<Inbox> inbox;
    std::stop_token stop;
    SessionStatus status;  // the working copy; published into the engine
    peer::PeerCallbacks peer_callbacks;
    std::optional<SessionTimer> timer;
    std::chrono::steady_clock::time_point step_began;  // with platform.session_step: where the current step began
    std::shared_ptr<input::HostInput> host_input;      // host; also held by the engine
    SignalingSocket signaling;                         // LAN: until the device proofs are exchanged

    SignalMessage offer;   // always the host's
    SignalMessage answer;  // always the viewer's
    // LAN host: the viewer's device proof, read and verified before its
    // answer was taken.
    std::optional<identity::Signature> lan_viewer_proof;
    // LAN host: the chosen connection's peer address (IPv4, host order).
    std::optional<std::uint32_t> lan_viewer_address;
    // LAN host: the pool, kept from the choice until the chosen device can
    // no longer give way (its transport is verified and its key known, or
    // the host's user approved it) and stepped by the running loop: a
    // viewer connecting meanwhile is taken and waits for the next listen's
    // offer instead of being refused or left in the kernel's queue.
    std::unique_ptr<LanViewerCandidates> lan_pool;
    // LAN host: the check of an answer to this session's offer.
    std::function<std::optional<lan::LanProofExchange>(const SignalMessage&)> lan_check;
    // LAN viewer: the host's device proof, read before its answer was taken.
    std::optional<identity::Signature> lan_host_proof;
    // LAN host: the chosen viewer's transport had an ICE path when the
    // session ended before it was verified (see LanRecords).
    bool lan_ice_path = false;
    // LAN host: the host's transport refused the chosen answer when it
    // applied it.
    bool lan_answer_refused = false;
    SessionCapabilities capabilities;
    media::H264Format video;  // the current video parameters

    // Host media: the displays, the capture device and the encoder.
    std::vector<media::DisplayInfo> displays;
    std::unique_ptr<media::GpuDevice> host_gpu;
    std::unique_ptr<media::HardwareH264Encoder> encoder;
    std::chrono::nanoseconds capture_interval{};

    std::unique_ptr<peer::Peer> peer;
    PeerConnectionLink peer_link;
    SyncContext sync;          // the session core and what follows from it
    SessionFeatures features;  // its sound sends through the peer above

    ControlState control;  // input control, user actions, unattended access

    // LAN host: when the viewer's connection was chosen.
    std::optional<std::chrono::steady_clock::time_point> lan_chosen_at;
    // Where the transport's limit counts from (see kLanTransportLimit).
    std::chrono::steady_clock::time_point transport_start{};
    std::optional<std::chrono::steady_clock::time_point> active_start;

    // Video beyond the current encoder and decoder, and quality changes. The
    // objects here borrow the GPU devices above and go before them.
    HostVideo host_video;
    ViewerVideo viewer_video;
    std::unique_ptr<QualityNegotiator> quality;
    std::uint64_t quality_changes = 0;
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
    // The transports' plug-ins (platform.load_transport_elements), loaded
    // from the first session's start while its peer is awaited. Kept here
    // rather than by that session: a session stopped early (the listening
    // host that a connection of this device replaces) ends without waiting
    // for them. Session threads only; declared before `thread`, so it is
    // waited for after the last session thread has ended.
    std::future<void> transport_elements;
    // The LAN pool's records of chosen sessions that failed and the keys
    // this host knows, from one listen to the next (made by the first). Only
    // session threads touch them, one at a time.
    std::shared_ptr<lan::LanRecords> lan_records;
    // The pool of a LAN host session that ended before its transport was
    // verified, with its address and port: the next listen on them takes it
    // with the connections that came meanwhile. Session threads, and
    // `start` and `stop` while none runs; closed by a start of anything
    // else and by `stop`.
    std::unique_ptr<LanViewerCandidates> held_pool;
    std::string held_bind_address;
    std::uint16_t held_port = 0;
    // Text a session received from its peer, on the clipboard after the
    // session ended until another program takes the clipboard; handed to a
    // clipboard manager when the engine goes. Session threads only, one at a
    // time; declared before `thread`, so it goes after the last of them.
    input::ClipboardKeeper clipboard_keeper;
    std::jthread thread;
    // Whether sessions make GStreamer transports (not a test's stand-in):
    // only then is GStreamer prepared and its plug-ins loaded ahead.
    bool gstreamer_transports = false;
    // Prepares the WebRTC transports of the process beside the first session
    // (only with the real transport).
    std::jthread transports_prepared;

private:
    // Set-up (session_setup.cpp).
    void set_up(SessionRun& run);
    // LAN host: listens and returns once a first connection came.
    std::unique_ptr<LanViewerCandidates> listen_for_viewer(SessionRun& run);
    // Offers to every connection until one answers for this session and
    // proves its device key.
    void await_viewer_answer(SessionRun& run, LanViewerCandidates& viewers);
    void host_signaling(SessionRun& run);
    void viewer_signaling(SessionRun& run);
    // Viewer: reads the offer on the connection made and sends the answer.
    void viewer_answer(SessionRun& run);
    void open_host_media(SessionRun& run);
    void bind_session(SessionRun& run);
    void exchange_proofs(SessionRun& run);
    void create_peer(SessionRun& run, const SignalMessage& offer);
    SignalMessage receive_description(SessionRun& run);
    // Sends this side's description as the platform hook left it; the
    // session binds what was sent.
    void send_description(SessionRun& run, SignalMessage& message);
    std::string wait_local_description(SessionRun& run);

    // The running loop (session_thread.cpp) and dispatch (session_dispatch.cpp).
    void running_loop(SessionRun& run);
    // LAN host: takes and reads what came at the pool while the chosen
    // session sets up and while a first-time device waits for the host's
    // user to approve it; a device the host knows that proved meanwhile
    // ends that session (kGaveWayText).
    void step_lan_pool(SessionRun& run);
    // LAN host: whether the chosen device's session ended in a way an
    // honest viewer's never does (its record, see LanRecords).
    bool lan_viewer_misbehaved(const SessionRun& run) const;
    // LAN host: notes whether the chosen viewer's transport found an ICE
    // path, before the peer closes.
    void note_lan_ice_path(SessionRun& run);
    // With platform.session_step: reports the step that ends now.
    void step_done(SessionRun& run, SessionStep step);
    std::deque<SessionEvent> drain(SessionRun& run);
    bool core_closed(const SessionRun& run) const;
    void first_active_pass(SessionRun& run);
    void dispatch(SessionRun& run, SessionEvent& event);
    void dispatch_command(SessionRun& run, const UserCommand& command);

    // Video and quality changes (session_video.cpp).
    void create_quality_negotiator(SessionRun& run);
    void start_host_capture(SessionRun& run);
    void open_duplicator(SessionRun& run);
    void host_video_step(SessionRun& run);
    // Host: has the worker take a picture (or, with a key frame owed, the last
    // one again), convert and encode it; `now` is the session clock's.
    void capture_beside(SessionRun& run, std::chrono::steady_clock::time_point now);
    // Host: books and sends what the worker finished.
    void collect_video(SessionRun& run);
    // Host: waits for the picture under way at the worker and sends it.
    void settle_video(SessionRun& run);
    void transmit_video(SessionRun& run, std::vector<media::EncodedPacket> packets);
    void keyframe_requested(SessionRun& run);
    void select_monitor(SessionRun& run, std::uint32_t monitor);
    QualityFormat prepare_quality(SessionRun& run, std::uint32_t height_choice, std::uint32_t fps);
    std::uint32_t commit_quality(SessionRun& run);
    void activate_quality(SessionRun& run);
    void discard_prepared_quality(SessionRun& run);
    void check_video_stall(SessionRun& run);
    void request_keyframe(SessionRun& run);
    void receive_video(SessionRun& run, peer::ReceivedVideo& video);
    void deliver_frame(media::GpuFrame frame, std::chrono::steady_clock::time_point ready);
    void apply_quality(SessionRun& run, const QualityFormat& format);
    void activate_quality_at(SessionRun& run, std::uint32_t boundary);
    void quality_step(SessionRun& run);
    void quality_requested(SessionRun& run, const QualityRequest& request);

    // The ends.
    void normal_end(SessionRun& run);
    void failure_end(SessionRun& run, const std::exception& error);
    void finish(SessionRun& run);
    void close_peer(SessionRun& run, bool flush_control);
};

// One received control message: routed by its magic to the handler of its
// feature when the session's state allows it (else the session ends with the
// row's text), everything else to the session core.
// `merged` and `shed` as in ControlReceived.
void dispatch_control_message(SessionRun& run, std::span<const std::uint8_t> bytes, std::uint64_t merged = 0,
                              bool shed = false);
// Hands one message of the session core to the peer; the one send path of
// the core and the feature channels.
void transmit_control(SessionRun& run, std::span<const std::uint8_t> bytes);

// The viewer's control of the host, remote user actions and unattended
// access (session_control.cpp, session_unattended.cpp).
// Takes the platform's seams and makes the objects of the agreed features
// (the security-service probe, the user-action channel).
void set_up_control(SessionRun& run, const SessionPlatform& platform);
// Pass start: the expiry of a remote action and administrator-input arming.
void control_pass_start(SessionRun& run);
// After the policy read: the re-check of an unattended grant and the host's
// unattended grants; false ends the loop.
bool unattended_pass(SessionRun& run);
// Host input liveness and the injector's statistics.
void control_pass_end(SessionRun& run);
// Input, text, remote actions, passwords, hotkeys and the restoration of
// control; false for an event that is not one of these.
bool dispatch_control_event(SessionRun& run, SessionEvent& event);
// "ZRA1" and "ZAQ1"/"ZAR1" once their guards passed.
void receive_unattended(SessionRun& run, std::span<const std::uint8_t> bytes);
void receive_user_action(SessionRun& run, std::span<const std::uint8_t> bytes);
// Host: the restoration grant and the injection of what the core accepted.
void after_core_receive(SessionRun& run, const RcInputEvent& event, std::span<const std::uint8_t> text);

// The host encoder's sequence header must carry an SPS of the constrained
// baseline profile (constraint flags 0x40 or 0xC0) at level 52 or below;
// throws std::runtime_error with the failing rule's text.
void check_encoder_sequence_header(std::span<const std::uint8_t> sequence_header);

// Starts the session thread for `engine` (named "zerav-session"); the thread
// owns the options and one Inbox reference until `run` returns. Throws what
// creating the thread throws.
std::jthread start_session_thread(SessionEngine::Impl& engine, SessionOptions options, std::shared_ptr<Inbox> inbox);

}  // namespace remote::engine
