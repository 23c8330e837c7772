#pragma once
// The session's optional feature channels on the session thread: clipboard
// text, the host's cursor and display list, the device images, the network
// budget and system sound. The running loop calls the steps below at their
// places in a pass; the control-message routing hands each feature message
// to its receiver once the message's row allowed it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "remote/identity/device_image.hpp"
#include "remote/input/clipboard_keeper.hpp"
#include "remote/input/clipboard_owner.hpp"
#include "remote/lan/clipboard_channel.hpp"
#include "remote/lan/cursor_sampler.hpp"
#include "remote/lan/network_budget.hpp"
#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/media/display_info.hpp"

namespace remote::audio {
class SystemAudio;
}
namespace remote::peer {
class Peer;
}

namespace remote::engine {

using remote::lan::ClipboardChannel;
using remote::lan::CursorSampler;
using remote::lan::NetworkBudget;
using remote::lan::RemoteCursor;

struct SessionRun;
struct SessionPlatform;
struct ClipboardPreferences;
struct HostFeatureResume;

inline constexpr std::string_view kReplayedFeedbackText = "Replayed network feedback";
inline constexpr std::string_view kCursorBoundsText = "Cannot read cursor desktop bounds";
inline constexpr std::string_view kClipboardBusyText = "다른 앱이 클립보드를 사용 중입니다.";
// A copy whose text is above ClipboardOwner::kMaxText (32768 bytes of UTF-8).
inline constexpr std::string_view kClipboardTooLongText = "복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.";
inline constexpr std::string_view kEncoderRateRefusedText =
    "상대 인코더가 실시간 전송량 변경을 지원하지 않습니다. 현재 화질을 유지합니다.";

inline constexpr auto kClipboardPollInterval = std::chrono::milliseconds(200);
inline constexpr auto kCursorSampleInterval = std::chrono::milliseconds(16);
inline constexpr auto kNetworkReportInterval = std::chrono::milliseconds(1000);
inline constexpr auto kNetworkReportLimit = std::chrono::milliseconds(5000);
inline constexpr auto kFeedbackGap = std::chrono::seconds(3);

// The path of sound packets from the audio thread to the peer. The audio
// thread calls `send` with the sound mutex held, so it takes only this lock;
// the session thread detaches the peer under it before the peer closes, and
// nothing reaches a closed or destroyed peer afterwards.
class AudioSender {
public:
    void attach(peer::Peer* peer);
    void detach();
    void send(std::span<const std::uint8_t> packet);

private:
    std::mutex mutex_;
    peer::Peer* peer_ = nullptr;
};

// The device image as read for the first active pass: the thumbnail, or none
// and the loading error's text.
struct DeviceImageRead {
    identity::DeviceThumbnail thumbnail;
    std::optional<std::string> error;
};

struct SessionFeatures {
    using TimePoint = std::chrono::steady_clock::time_point;

    std::string x_display;             // the display the clipboard owner and the cursor sampler connect to
    std::function<TimePoint()> clock;  // the session thread's steady time

    // Clipboard: the channel, the owner of the desktop's clipboard (made on
    // first need, on the session thread) and a received text not yet written.
    std::unique_ptr<input::ClipboardOwner> clipboard_owner;
    std::unique_ptr<ClipboardChannel> clipboard;
    std::optional<std::string> received_text;
    std::optional<TimePoint> next_clipboard_poll;
    bool desktop_was_available = false;
    bool clipboard_polled = false;
    // Host: the epoch of its own grant whose start marked the clipboard
    // seen, until the viewer's first acknowledgement of it arrived.
    std::uint32_t clipboard_marked_epoch = 0;

    // Cursor: the host samples its pointer over the captured display; the
    // viewer keeps the last sequence it accepted.
    std::unique_ptr<CursorSampler> cursor_sampler;
    media::DisplayInfo::Rect cursor_bounds;
    std::optional<RemoteCursor> sent_cursor;
    std::uint32_t cursor_sequence = 0;
    std::optional<TimePoint> next_cursor_sample;

    bool wallpaper_received = false;
    // The device image, read on a helper thread from the features' set-up and
    // sent on the first active pass: decoding a wallpaper and the desktop
    // settings' first read take tens of milliseconds, which the first picture
    // would otherwise wait for while the connection is made.
    std::future<DeviceImageRead> device_image;

    // Network budget: the host's controller and its last accepted feedback;
    // the viewer's report state.
    NetworkBudget budget;
    std::uint32_t feedback_sequence = 0;
    std::optional<TimePoint> last_feedback;
    TimePoint last_report{};
    std::uint32_t report_sequence = 0;
    std::uint64_t reported_received = 0;
    std::uint64_t reported_decoded = 0;
    std::uint64_t reported_losses = 0;

    // System sound.
    std::shared_ptr<AudioSender> audio_sender;
    std::shared_ptr<audio::SystemAudio> audio;
    std::optional<bool> sent_sharing;  // host: the last ZAS1 value sent
    bool sound_granted = false;
    std::optional<bool> sound_on;  // the last value given to set_enabled
};

// Set-up, once the device proofs are verified and the agreed set is known:
// the device image's read, sound, cursor bounds, the clipboard channel and
// the network budget.
void set_up_features(SessionRun& run, const SessionPlatform& platform);

// Pass steps before the drain: the clipboard owner's messages, the host's
// clipboard pause and the sound step.
void features_before_drain(SessionRun& run);
// The host's clipboard pause check (also before every dispatched event).
void apply_clipboard_pause(SessionRun& run);
// The first pass with the core active: clipboard policy, device image and
// display list.
void features_first_active(SessionRun& run);
// Pass steps after the first-active check: the viewer's network report, the
// clipboard step and the host's cursor step.
void features_after_dispatch(SessionRun& run);
// Before the peer closes, at either end: no sound packet reaches it after.
void features_before_peer_close(SessionRun& run);
// The session's last step: its clipboard owner goes to `keeper`, which keeps
// text received from the peer on the clipboard while the engine lives; a
// received text not yet written is wiped.
void features_end(SessionRun& run, input::ClipboardKeeper& keeper);

// Events.
void clipboard_preferences_changed(SessionRun& run, const ClipboardPreferences& preferences);
void host_feature_resumed(SessionRun& run, const HostFeatureResume& resume);

// Received messages, after their row's guard passed (ZWP5 has none).
void receive_audio_authorization(SessionRun& run, std::span<const std::uint8_t> bytes);
// A cursor message that stands for `merged` ones right before it (merge_cursor).
void receive_cursor(SessionRun& run, std::span<const std::uint8_t> bytes, std::uint64_t merged = 0);
void receive_clipboard(SessionRun& run, std::span<const std::uint8_t> bytes);
void receive_budget_status(SessionRun& run, std::span<const std::uint8_t> bytes);
void receive_network_feedback(SessionRun& run, std::span<const std::uint8_t> bytes);
void receive_display_list(SessionRun& run, std::span<const std::uint8_t> bytes);
void receive_wallpaper(SessionRun& run, std::span<const std::uint8_t> bytes);

}  // namespace remote::engine
