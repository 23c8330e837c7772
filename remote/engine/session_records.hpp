#pragma once
// The two records that cross between the session bridge and a session:
// SessionOptions (what to start, moved into the session thread) and
// SessionStatus (what the session thread publishes and the bridge polls).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/identity/p256.hpp"
#include "remote/lan/display_list_messages.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/lan/lan_forward.hpp"
#include "remote/peer/peer.hpp"

namespace remote::identity {
class AccessPolicy;
class DeviceIdentity;
}  // namespace remote::identity

namespace remote::engine {

using remote::lan::DisplayDescriptor;
using remote::lan::LanInterface;
using remote::lan::RemoteCursor;
using remote::lan::WanExchange;

inline constexpr std::uint16_t kDefaultSessionPort = 48652;
inline constexpr std::uint16_t kDefaultDiscoveryPort = 48675;

// Session phases (SessionStatus::phase).
namespace phase {
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kSignaling = "signaling";
inline constexpr std::string_view kListening = "listening";
inline constexpr std::string_view kDiscovering = "discovering";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kAwaitingConsent = "awaiting_consent";
inline constexpr std::string_view kAwaitingAck = "awaiting_ack";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kFailed = "failed";
}  // namespace phase

// How a connection was authorised (SessionStatus::authorization).
namespace authorization {
inline constexpr std::string_view kInteractive = "interactive";
inline constexpr std::string_view kTrustedDevice = "trusted_device";
inline constexpr std::string_view kPassword = "password";
}  // namespace authorization

// SessionStatus::role.
namespace role {
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kViewer = "viewer";
}  // namespace role

// The phase text of a session-core state: 2 "verifying" .. 6 "closed"; empty
// for the states that leave the phase as it is.
std::string_view phase_for_core_state(std::uint32_t state) noexcept;

// The control phase of the core's input-control state: 1 "requested",
// 2 "awaiting_ack", 3 "enabled", anything else "off".
std::string_view control_phase_text(std::uint32_t input_state) noexcept;

struct SessionOptions {
    bool host = true;
    std::string bind_address = "127.0.0.1";                 // loopback or private IPv4
    std::string peer_address = "127.0.0.1";                 // viewer: the host's address (replaced by discovery)
    std::uint16_t port = kDefaultSessionPort;               // never 0
    std::uint32_t width = 1280;                             // 1280, 1920 or 2560; height choice width * 9 / 16
    std::uint32_t fps = 30;                                 // 30 or 60
    std::filesystem::path metrics_path;                     // the session metrics report; empty: none
    std::shared_ptr<identity::DeviceIdentity> identity;     // required
    std::shared_ptr<identity::AccessPolicy> access_policy;  // consulted by a host session
    std::string target_code;                                // viewer: the host's entered code
    identity::PublicKey saved_peer_key{};                   // viewer: the key remembered for this host
    bool has_saved_peer_key = false;
    bool auto_confirm = false;
    bool discover = false;  // viewer: find the host by LAN discovery first
    bool share_device_image = true;
    // The profile folder this device's image is read from (load_device_image
    // takes the folder, not the image file).
    std::filesystem::path device_image_path;
    bool clipboard_send = true;
    bool clipboard_receive = true;
    bool adaptive_quality = false;
    std::string audio_capture_endpoint;   // host: empty is the default output
    std::string audio_playback_endpoint;  // viewer: empty is the default output
    std::vector<peer::RelayEndpoint> relays;
    std::shared_ptr<WanExchange> wan;  // set for a server-relayed session
    identity::PublicKey wan_peer_key{};
    std::string wan_peer_code;
    LanInterface lan_interface;
    std::uint16_t discovery_port = kDefaultDiscoveryPort;
    // LAN host: the keys of devices this one has completed a verified
    // session with (its history and trusted list); a viewer proving with
    // one is chosen over keys the host has never verified.
    std::vector<identity::PublicKey> known_peer_keys;
};

// Wipes the passwords of the options' TURN relays and leaves them empty.
void wipe_relay_passwords(SessionOptions& options) noexcept;

// Wipes the relay passwords of `options` when it goes out of scope, on every
// way out: options handed on by move have no relays left, options that stay
// behind (a refusal, a failed start) lose their passwords.
class RelayPasswordWipe {
public:
    explicit RelayPasswordWipe(SessionOptions& options) noexcept : options_(options) {}
    ~RelayPasswordWipe() { wipe_relay_passwords(options_); }
    RelayPasswordWipe(const RelayPasswordWipe&) = delete;
    RelayPasswordWipe& operator=(const RelayPasswordWipe&) = delete;

private:
    SessionOptions& options_;
};

// Counters only grow during one session.
struct SessionStatus {
    std::string phase{phase::kIdle};
    std::string role{role::kHost};
    std::string comparison;
    std::string error;
    std::string detail;
    std::string failure_phase;
    bool running = false;
    bool local_confirmed = false;
    bool peer_confirmed = false;
    bool can_confirm = false;
    bool can_approve = false;
    // Host: the request awaits approval, but it is not the user's to decide
    // yet: the viewer is a trusted device whose grant waits for the
    // emergency-stop hotkey's report (SessionEngine::report_hotkey). No
    // approval prompt is shown meanwhile; when the grant is refused after
    // all, this goes false and the request is the user's.
    bool unattended_pending = false;
    bool transport_verified = false;
    std::uint64_t captured_frames = 0;
    std::uint64_t sent_access_units = 0;
    std::uint64_t received_access_units = 0;
    std::uint64_t decoded_frames = 0;
    std::uint64_t sent_h264_bytes = 0;
    std::uint64_t rejected_preapproval_frames = 0;
    std::uint64_t incomplete_frames = 0;
    std::uint64_t recovery_requests = 0;
    std::uint64_t video_backlog_drops = 0;
    std::uint32_t core_reason = 0;
    std::uint32_t video_width = 0;
    std::uint32_t video_height = 0;
    std::uint32_t video_fps = 0;
    std::uint32_t video_preset = 720;
    std::uint32_t source_max_fps = 60;
    bool quality_available = false;
    bool quality_pending = false;
    bool monitors_available = false;
    std::vector<DisplayDescriptor> monitors;
    std::int32_t selected_monitor = 0;
    std::string quality_error;
    std::string adaptive_error;
    bool adaptive_available = false;
    bool adaptive_enabled = false;
    std::uint32_t adaptive_bitrate = 0;
    std::uint32_t adaptive_fps = 0;
    double active_elapsed_ms = 0;
    std::string control_phase{"off"};  // see control_phase_text
    std::string input_error;
    bool can_request_control = false;
    bool can_grant_control = false;
    bool can_revoke_control = false;
    bool control_granted = false;
    std::uint64_t control_generation = 0;
    std::uint64_t input_sent = 0;
    std::uint64_t input_received = 0;
    std::uint64_t input_applied = 0;
    std::uint64_t input_merged = 0;  // host: pointer moves replaced by a newer one while queued
    // Given up at the backlog bound: input messages on the host, the
    // viewer's own input events and texts on the viewer.
    std::uint64_t input_shed = 0;
    std::uint64_t input_released = 0;
    std::uint64_t text_sent = 0;
    std::uint64_t text_received = 0;
    std::uint64_t text_applied = 0;
    std::uint32_t held_keys = 0;
    std::uint32_t held_buttons = 0;
    std::string request_id;     // 64 upper-case hex digits of the session id
    std::string peer_identity;  // the peer's 26-character device code
    identity::PublicKey peer_public_key{};
    bool device_signature_verified = false;
    bool peer_connected = false;
    bool peer_wallpaper_received = false;
    bool device_image_sent = false;
    std::shared_ptr<const std::vector<std::uint8_t>> peer_wallpaper;
    std::string wallpaper_error;
    std::string peer_code;
    std::string selected_ice_path;
    bool password_available = false;
    bool password_pending = false;
    std::string access_error;
    std::string authorization{authorization::kInteractive};
    bool clipboard_available = false;
    bool clipboard_granted = false;
    bool clipboard_sending = false;
    bool clipboard_receiving = false;
    std::uint64_t clipboard_sent = 0;
    std::uint64_t clipboard_received = 0;
    std::string clipboard_error;
    // Why this side's latest copy was not sent (its text is longer than the
    // clipboard channel carries); empty again once a later copy within the
    // limit is made (sent, or not while this side may not send), and when
    // the session ends.
    std::string clipboard_not_sent;
    bool cursor_available = false;
    RemoteCursor cursor;
    bool system_keys_available = false;
    std::uint32_t system_permissions = 0;
    std::uint32_t system_error = 0;
    bool audio_available = false;
    bool audio_granted = false;
    bool audio_active = false;
    bool audio_muted = false;
    bool audio_permitted = false;
    bool control_permitted = false;
    bool clipboard_permitted = false;
    bool host_restore_available = false;
    std::uint32_t audio_volume = 100;
    std::string audio_error;
    std::string audio_codec;
    std::uint64_t audio_packets = 0;
    std::uint64_t audio_dropped = 0;
    std::uint64_t audio_bytes = 0;
    bool session_window_allowed = false;
    bool elevated_windows_allowed = false;
    bool admin_helper_attached = false;
    bool user_actions_available = false;
    bool user_action_pending = false;
    std::uint32_t user_action_error = 0;
    std::uint64_t user_actions_completed = 0;
};

}  // namespace remote::engine
