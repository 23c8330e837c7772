#pragma once
// What reaches a running session from other threads: the bounded event queue
// with its flags (Inbox), the events themselves (SessionEvent), the peer
// connection's callbacks that fill it, and the session thread's two waits
// (the local description and the 1 ms tick, which an Inbox push cuts short).
//
// Threads: producers are the runner's main thread (engine operations) and the
// peer connection's threads (callbacks); the session thread alone consumes.
// `mutex` is held only for short copies and moves. When a producer also holds
// the engine mutex, the engine mutex was taken first.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "remote/common/input_event.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/secret_bytes.hpp"
#include "remote/lan/user_action_channel.hpp"
#include "remote/peer/peer.hpp"

namespace remote::audio {
class SystemAudio;
}

namespace remote::engine {

using remote::lan::UserRequest;

// Steady time of the session thread; tests step it by hand.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
SteadyClock real_steady_clock();

// The queue's bounds. At most kInboxCapacity events other than input (a
// control message is at most 64 KiB); one more fails the session. Input has
// bounds of its own, and past them it is given up, never the session:
// - On the host, the viewer's input as received: at most kInputBacklogLimit
//   messages (at most 1136 bytes each), pointer moves merged. Past that the
//   viewer's input is given up while it follows on from the input before it,
//   each run in one queue place (its newest message) after each other event;
//   a message that follows on from nothing is queued once after each queued
//   session control message of the viewer (it then fails the session in the
//   core when it breaks the sequence, and later input is dropped).
// - On the viewer, its own input and text (LocalInput, LocalText): at most
//   kInputBacklogLimit events, pointer moves and wheel steps merged. Past that
//   they are given up into one queue place, a release-all of the newest
//   generation given up, which lets go of every key and button the viewer
//   holds on the host; it gathers everything given up until the session
//   thread takes the queue. The session thread sends them only while the
//   control channel has room, and gives up the rest the same way.
// The host's cursor messages to the viewer merge (merge_cursor): a moving
// pointer takes one place of the others. A message of the viewer's sender
// role that reaches the viewer is one of the others (the core refuses it).
// So, however long the session thread is held and whatever the peer sends,
// at most 32 others stand behind it (among them the frames the video backlog
// lets stand), and besides them, on the host, 512 + 34 input messages and 66
// runs given up (644 events, about 2.7 MiB with the others); on the viewer,
// 512 input events and texts and one release-all (at most 88 bytes each
// plus a text's 1024, about 0.55 MiB; 2.6 MiB with the others, besides the
// bytes of queued frames).
inline constexpr std::size_t kInboxCapacity = 32;
inline constexpr std::size_t kInputBacklogLimit = 512;
// Queued video frames at which an arriving frame replaces them all by one
// empty event (the viewer then waits for and asks for a key frame).
inline constexpr std::size_t kVideoBacklogLimit = 4;
inline constexpr auto kIceGatheringLimit = std::chrono::seconds(20);
inline constexpr auto kWaitSlice = std::chrono::milliseconds(100);

inline constexpr std::string_view kInboxOverflowText = "Session event queue exceeded its 32-message bound";
inline constexpr std::string_view kRenegotiationText = "Unexpected renegotiation of the approved connection";
inline constexpr std::string_view kIceGatheringDeadlineText = "ICE gathering deadline exceeded";
inline constexpr std::string_view kCancelledLocallyText = "Connection cancelled locally";

// Overwrites every byte `text` owns (its whole capacity) with zeros and
// leaves it empty. The wipe observer of secret_bytes.hpp sees it too.
void wipe_string(std::string& text) noexcept;

// A password on its way to the session thread. The bytes sit in one
// allocation that never grows and are wiped before it is freed.
class PasswordBuffer {
public:
    // Copies the text in and wipes the argument's whole capacity, so no copy
    // is left behind in a short string's inline buffer either.
    explicit PasswordBuffer(std::string text);
    PasswordBuffer(const PasswordBuffer&) = delete;
    PasswordBuffer& operator=(const PasswordBuffer&) = delete;

    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_.span(); }

private:
    identity::SecretBytes bytes_;
};

// The peer's actual DTLS certificate digest; the transport is up.
struct TransportUp {
    Bytes32 certificate_digest{};
};
// One control-channel message. Held in a wiping buffer: a password (ZRA1) or
// clipboard text (ZCL1) is wiped wherever the event is dropped.
struct ControlReceived {
    identity::SecretBytes bytes;
    // The viewer's input or the host's cursor only: how many messages of its
    // kind right before this one it stands for (checked on arrival and
    // dropped; their sequence numbers come right before its own).
    std::uint64_t merged = 0;
    // Input given up at kInputBacklogLimit: nothing of the run is applied.
    bool shed = false;
    // The viewer's input (an "RCS4" input event or text from the viewer).
    bool viewer_input = false;
};
struct PeerClosed {};
struct KeyframeRequested {};
// A user decision for the session core (SessionCommand code).
struct UserCommand {
    std::int32_t code = 0;
    std::uint64_t value = 0;  // the control generation for grant and deny
    std::string peer_id;      // empty: any request
    bool allow_clipboard = false;
    std::uint32_t permissions = 0;
};
struct LocalInput {
    std::uint64_t generation = 0;
    RcInputEvent event{};
    // Not 0: the viewer's input given up at kInputBacklogLimit, this many
    // events and texts; `event` is then the release-all that goes out in
    // their place.
    std::uint64_t given_up = 0;
};
struct LocalText {
    std::uint64_t generation = 0;
    std::string text;  // 1..1024 bytes of UTF-8
};
struct ActionRequest {
    std::uint64_t generation = 0;
    UserRequest request;
};
struct PasswordEntry {
    std::string peer_id;
    std::shared_ptr<PasswordBuffer> password;
};
struct HotkeyStatus {
    std::string request_id;
    bool registered = false;
};
struct QualityRequest {
    std::string peer_id;
    std::int32_t height_choice = 0;
    std::int32_t fps = 0;
    std::int32_t monitor = 0;
};
struct ClipboardPreferences {
    bool send = false;
    bool receive = false;
};
inline constexpr std::uint8_t kResumeRemoteControl = 0;
inline constexpr std::uint8_t kResumeClipboard = 1;
struct HostFeatureResume {
    std::string peer_id;
    std::uint8_t kind = kResumeRemoteControl;
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
};

// The alternative's index is its tag.
using SessionEvent = std::variant<TransportUp, ControlReceived, PeerClosed, KeyframeRequested, UserCommand, LocalInput,
                                  LocalText, ActionRequest, PasswordEntry, HotkeyStatus, QualityRequest,
                                  ClipboardPreferences, HostFeatureResume, peer::ReceivedVideo>;

// An eventfd that cuts the session thread's tick short: producers signal it,
// the tick wait clears it. Without an eventfd (creation failed) signals do
// nothing and every tick lasts its millisecond.
class WakeSignal {
public:
    WakeSignal() noexcept;
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    int fd() const noexcept { return fd_; }
    // Any thread.
    void signal() noexcept;
    // Session thread: forgets the signals so far.
    void clear() noexcept;

private:
    int fd_ = -1;
};

struct Inbox {
    std::mutex mutex;        // the queue, local_description, error, closing, drops, endpoints, audio, input_error
    std::mutex input_mutex;  // a host input action of the session thread against revocations from outside
    std::condition_variable wake;
    std::deque<SessionEvent> events;  // bounded as kInboxCapacity says
    std::optional<std::string> local_description;
    std::string error;     // ends the session at the next drain
    bool closing = false;  // the session ended; pushes and callbacks are ignored
    std::uint64_t video_backlog_drops = 0;
    // The fixed 112 bytes of the viewer's newest input message taken in
    // (queued, merged or given up), while no other session control message
    // of the viewer came after it: what the next input message follows on.
    std::optional<std::array<std::uint8_t, 112>> input_tail;
    // An input message that follows on from nothing at the bound was queued
    // (the session core will refuse it); later input is dropped.
    bool input_broken = false;
    // The host's: the viewer's input arrives here. Set before the session starts.
    bool takes_viewer_input = true;
    // The transport found a working path to the peer (peer::PeerCallbacks::on_path_found).
    std::atomic<bool> transport_progress{false};
    std::atomic<bool> revoke_requested{false};
    std::atomic<bool> adaptive_quality{false};
    std::atomic<bool> clipboard_paused{false};
    std::array<std::atomic<std::uint64_t>, 2> resume_sequences{};  // by kResumeRemoteControl, kResumeClipboard
    std::atomic<bool> admin_input_request{false};
    std::atomic<bool> admin_input_ack{false};
    std::atomic<bool> host_audio_muted{false};
    std::atomic<bool> viewer_audio_muted{false};
    std::atomic<std::int32_t> audio_volume{100};
    std::string audio_capture_endpoint;
    std::string audio_playback_endpoint;
    std::shared_ptr<audio::SystemAudio> audio;
    std::string input_error;  // a revocation's failure outside the session thread
    WakeSignal arrival;       // signalled by every push, so the session thread need not wait out its tick

    // Queues the event unless the session ended. A received frame first
    // coalesces the video backlog; a wheel step may be added to the one queued
    // right before it (merge_wheel_step) and a pointer move may replace the
    // one queued right before it (merge_pointer_move); past kInputBacklogLimit
    // the viewer's own input is given up (take_local_input). The viewer's
    // input received on the host goes through take_viewer_input; a host's
    // cursor message may replace the one queued before it (merge_cursor).
    // kInboxCapacity events other than input fill the queue: one more is
    // dropped and records kInboxOverflowText as the error (replacing an
    // earlier one). The event is
    // gone when push returns, queued or dropped; `arrival` is signalled
    // either way.
    void push(SessionEvent event);
};

// The largest wheel step one input event carries (either sign).
inline constexpr std::int64_t kWheelStepLimit = 1200;

// A wheel step of the viewer's input arriving right behind a queued wheel
// step of the same axis and control generation is added to it (at the newer
// position) while the sum stays a valid step: a wheel burst while the session
// thread is behind takes a few queue places, not one per step. Returns
// whether `incoming` was merged.
bool merge_wheel_step(std::deque<SessionEvent>& queue, const LocalInput& incoming);

// A pointer move of the viewer's input arriving right behind a queued pointer
// move of the same control generation replaces it (moves are absolute, the
// newer position is where the pointer goes): a steady stream of moves while
// the session thread is behind takes one queue place. Returns whether
// `incoming` was merged.
bool merge_pointer_move(std::deque<SessionEvent>& queue, const LocalInput& incoming);

// Whether `bytes` is the viewer's input: an "RCS4" input event (exactly 112
// bytes) or text (113 to 112 + 1024 bytes) with the viewer's sender role.
bool is_viewer_input(std::span<const std::uint8_t> bytes);

// Whether the viewer's input message `next` follows on from `before` (its
// first 112 bytes): well formed (a valid event or text, reason 0, the event
// bytes of a text zero), the same magic, version, sender role, session id,
// transcript and value, and the sequence number right after. A message that
// does not follow on, where the session core has accepted `before`, is
// refused by the core.
bool follows_on(std::span<const std::uint8_t> before, std::span<const std::uint8_t> next);

// A pointer move of the viewer's input arriving (as a control message) right
// behind a queued move that it follows on from replaces it and counts it and
// what it stood for as merged. Returns whether `incoming` was merged.
bool merge_received_move(std::deque<SessionEvent>& queue, ControlReceived& incoming);

// A cursor message of the host ("ZCR1") arriving while the newest queued one
// is a cursor message it follows on from (exactly its size, the same magic
// and session binding, a valid visibility, and the sequence number right
// after) replaces it in its place, and counts it and what it stood for as
// merged: a moving pointer while the session thread is behind takes one
// queue place. The reader checks the newest in full. Returns whether
// `incoming` was merged.
bool merge_cursor(std::deque<SessionEvent>& queue, ControlReceived& incoming);

// With kVideoBacklogLimit or more frames queued: removes them all (other
// events keep their order), appends one empty frame with the incoming frame's
// RTP timestamp and returns how many of the removed ones carried bytes.
// Otherwise changes nothing and returns 0.
std::uint64_t coalesce_video_backlog(std::deque<SessionEvent>& queue, const peer::ReceivedVideo& incoming);

// The peer connection's eight callbacks, feeding the Inbox behind `inbox`.
// Each does nothing once the Inbox is gone; those that touch its texts do
// nothing once it is closing.
peer::PeerCallbacks callbacks(std::weak_ptr<Inbox> inbox);

// Waits until the peer connection delivered its local description and
// returns a copy. Throws std::runtime_error kCancelledLocallyText on stop,
// the Inbox's error text when one is recorded, kIceGatheringDeadlineText
// once kIceGatheringLimit has passed on `now`. Waits in slices of at most
// kWaitSlice and wakes at once on stop.
std::string wait_local_description(Inbox& inbox, std::stop_token stop, const SteadyClock& now);

// The session thread's pacing timer: a CLOCK_MONOTONIC timerfd.
class SessionTimer {
public:
    // Throws std::runtime_error "Create high-resolution timer failed (errno N)".
    SessionTimer();
    ~SessionTimer();
    SessionTimer(const SessionTimer&) = delete;
    SessionTimer& operator=(const SessionTimer&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// What ended a tick wait.
enum class TickEnd { elapsed, signalled, readable };

// Arms the timer 1 ms ahead and blocks until it expires or, given one, the
// wake signal is (or already was) signalled, or, given one (>= 0), the
// descriptor `readable` has something to read or was hung up (the host's X
// connection while a change would be captured at once). A signal is cleared;
// the descriptor is not read. Says what ended the wait: the signal before the
// descriptor before the timer. Throws std::runtime_error "Arm high-resolution
// timer failed (errno N)" or "Wait for high-resolution timer failed (errno N)".
TickEnd wait_tick(const SessionTimer& timer, WakeSignal* wake = nullptr, int readable = -1);

}  // namespace remote::engine
