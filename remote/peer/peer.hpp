#pragma once
// The WebRTC connection of one session.
//
// The host makes the offer and the viewer answers. The connection carries
// one H.264 video track from host to viewer, one reliable control channel
// and, once the host opens it, one unordered system-sound channel from host
// to viewer. The Peer enforces the connection contract on both sides: the
// shape of the remote description, its ICE candidates, the exact H.264 format,
// and that the DTLS certificate the transport actually met has the SHA-256
// fingerprint the remote description announced. Nothing is handed to the
// callbacks and nothing can be sent before that last check passed.
//
// A LAN Peer's ICE sockets take datagrams only from the remote description's
// one candidate and, behind NAT, from where the peer's checks come from
// (ice_socket_filter.hpp). No operation waits without a bound
// (webrtc_transport.hpp): a negotiation step that runs out throws "<step>
// timed out", one that a stop request ends "Connection cancelled locally".
//
// Threads: every operation is called by the session thread. The callbacks
// run on the transport's threads (the viewer's track binding also on the
// session thread inside `accept_offer`); none is called while the Peer holds
// its lock, so a callback may call back into the Peer. After `close` (or the
// destructor) no callback is taken any more; one taken just before may still
// run once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "remote/media/h264_types.hpp"
#include "remote/peer/frame_assembler.hpp"
#include "remote/peer/remote_description.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace remote::peer {

inline constexpr std::uint32_t kPeerRoleHost = 0;
inline constexpr std::uint32_t kPeerRoleViewer = 1;

inline constexpr const char* kControlChannelLabel = "lan-control-v4";
inline constexpr const char* kAudioChannelLabel = "zerav-system-audio-v1";
inline constexpr const char* kVideoMid = "screen";
// The default STUN server of server-relayed sessions.
inline constexpr const char* kPublicStunServer = "stun://stun.l.google.com:19302";

inline constexpr std::size_t kMaxControlMessageBytes = 65536;
inline constexpr std::size_t kMinAudioPacketBytes = 45;
inline constexpr std::size_t kMaxAudioPacketBytes = 3884;

inline constexpr const char* kCertificateMismatchText =
    "Actual DTLS certificate does not match the negotiated fingerprint";
// The transport failed (ICE found no path that lasted, or DTLS failed).
inline constexpr const char* kWebrtcFailedText = "WebRTC connection failed";

// One TURN relay, used over UDP. The password is wiped when the Peer goes.
struct RelayEndpoint {
    std::string host;      // 1..253 of a-z, A-Z, 0-9, ".", "-"
    std::string username;  // 1..128 bytes
    std::string password;  // 1..128 bytes
    std::uint16_t port = 0;
};

struct PeerOptions {
    std::uint32_t role = kPeerRoleHost;  // kPeerRoleHost or kPeerRoleViewer
    std::string bind_address;            // local IPv4 address of the ICE sockets
    std::string profile_level_id;        // six characters written into and expected in the fmtp line
    std::uint32_t width = 0;             // 2..2560, even
    std::uint32_t height = 0;            // 2..2560, even
    std::uint32_t fps = 0;               // 30 or 60
    bool allow_public_candidates = false;
    std::vector<RelayEndpoint> relays;  // 0..2, only with public candidates
    bool relay_only = false;
    // Ends the waits of the negotiation and of the statistics at once (the
    // session's stop token).
    std::stop_token stop;
};

struct ReceivedVideo {
    std::vector<std::uint8_t> bytes;                  // one Annex B access unit; empty for a frame given up
    std::uint32_t rtp_timestamp = 0;                  // 90 kHz
    std::chrono::steady_clock::time_point arrived{};  // when the peer handed it over (for measurement)
};

// An empty member is skipped.
struct PeerCallbacks {
    std::function<void(std::string)> on_local_description;  // once, the complete local description
    std::function<void(Bytes32)> on_opened;                 // once, the peer's certificate digest
    // Once, when ICE found a working path to the peer (WebrtcTransportHandlers::on_path_found).
    std::function<void()> on_path_found;
    std::function<void(std::vector<std::uint8_t>)> on_control;
    std::function<void(ReceivedVideo)> on_video;              // viewer
    std::function<void(std::vector<std::uint8_t>)> on_audio;  // viewer
    std::function<void()> on_keyframe_request;                // host
    std::function<void(std::string)> on_error;                // at most one of these two,
    std::function<void()> on_closed;                          // and neither after close
};

// What the Peer stands on; the defaults are the real ones.
struct PeerPlatform {
    std::function<std::shared_ptr<WebrtcTransport>(WebrtcConfig)> make_transport = make_webrtc_transport;
    CompleteH264::Clock clock = [] { return std::chrono::steady_clock::now(); };
    // The STUN server of a Peer that allows public candidates; empty: none
    // (tests, whose traffic stays on the machine).
    std::string public_stun_server = kPublicStunServer;
};

class Peer {
public:
    // Throws std::invalid_argument "Unsupported LAN media options", "Invalid
    // relay configuration" or "Invalid TURN endpoint", and whatever making
    // the transport throws.
    Peer(PeerOptions options, PeerCallbacks callbacks, PeerPlatform platform = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void start_offer();                        // host
    void accept_answer(std::string_view sdp);  // host
    void accept_offer(std::string_view sdp);   // viewer
    void close();
    // Host: throws as `accept_answer` would for an answer outside the
    // connection contract, without applying it.
    void check_answer(std::string_view sdp) const;

    std::uint32_t rtt();          // milliseconds, 0..60000, 0 when unknown
    std::string selected_path();  // "host -> host; remote=127.0.0.1" or "not-selected"

    void open_audio();  // host
    // Throws std::logic_error "Transport is not ready" before the transport
    // opened; once it ended, a message goes nowhere.
    void send_control(std::span<const std::uint8_t> bytes);
    // Bytes queued on the control channel and not sent yet; 0 without an
    // open channel.
    std::size_t control_buffered_amount();
    void send_audio(std::span<const std::uint8_t> bytes);
    // Host. Throws std::logic_error "Host video transport is not ready"
    // before the transport opened or on a viewer; once it ended, a packet
    // goes nowhere.
    void send_video(const media::EncodedPacket& packet);
    std::uint32_t reserve_video_epoch();  // host
    // Viewer; throws std::logic_error before the transport opened or on a
    // host; once it ended, the request goes nowhere.
    void request_keyframe();
    void accept_video(bool accepted);  // viewer
    bool video_stalled();              // viewer

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace remote::peer
