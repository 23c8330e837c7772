#pragma once
// The WebRTC transport under a session's peer connection.
//
// One `WebrtcTransport` is one peer connection: ICE bound to one local
// address, DTLS, SCTP data channels and one H.264 video track that carries
// raw RTP packets (12-byte fixed header and payload) in one direction. The
// host adds the track and the channels and makes the offer; the viewer
// applies the offer, gets the track and the channels through its handlers
// and answers. Everything the session needs beyond moving bytes (checking the
// remote description, the certificate against the negotiated fingerprint,
// message bounds) is the caller's: this layer only reports what it met.
//
// Waits: no operation of the owner's thread waits without a bound. The
// negotiation steps wait for webrtcbin at most `kWebrtcCreateLimit` or
// `kWebrtcApplyLimit` and end at once when the configuration's stop token is
// set, failing with std::runtime_error "<step> timed out" or "Connection
// cancelled locally"; `stats` gives empty fields instead; `close` and the
// destructor wait at most `kWebrtcStopLimit` for the pipeline to stop, after
// its ICE sockets were told to take no more datagrams.
//
// Threads: the operations are called by the owner's thread. Handlers run on
// the transport's own threads (the viewer's `on_track` on the owner's, see
// `set_local_answer`); they may call `local_description`, `state`, the
// certificate and fingerprint reads, the operations of channels and tracks,
// and `close` - not the negotiation operations nor `stats`. Nothing of this
// layer holds a lock while it calls a handler. After `close` no handler is called any more
// (one already running may finish). Destroying the transport closes it; it
// may also be destroyed inside one of its own handlers.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace remote::peer {

// Largest message on a data channel, the SCTP maximum message size.
inline constexpr std::size_t kWebrtcMaxMessageSize = 65536;

struct WebrtcTurnServer {
    std::string host;  // name or numeric address
    std::uint16_t port = 0;
    std::string username;
    std::string password;
};

struct WebrtcConfig {
    std::string bind_address;                    // local IPv4 address for the ICE sockets; required
    std::vector<WebrtcTurnServer> turn_servers;  // TURN over UDP, in order
    std::string stun_server;                     // "stun://host:port", or empty for none
    bool relay_only = false;                     // ICE uses relayed candidates only
    // The ICE sockets take datagrams only from the endpoints of the remote
    // description's candidates, and none before it is applied; once both
    // descriptions are applied, also the peer's Binding requests from any
    // source and up to kMaxLearnedSources sources the agent learned from
    // them (see ice_socket_filter.hpp): for a peer that sends from its
    // candidate or from behind a NAT, as on a LAN.
    bool only_remote_candidates = false;
    // Ends the waits of the negotiation operations and of `stats` at once.
    std::stop_token stop;
};

// How long the owner's thread waits for one negotiation step before it
// fails: creating a description (for the process's first transport this
// includes loading plug-ins and making the DTLS key), and applying one.
inline constexpr std::chrono::seconds kWebrtcCreateLimit{20};
inline constexpr std::chrono::seconds kWebrtcApplyLimit{5};
// How long `stats` waits for its answer before it gives empty fields.
inline constexpr std::chrono::seconds kWebrtcStatsLimit{1};
// How long `close` (and destruction) on the owner's thread waits for the
// pipeline to stop; a stop that takes longer goes on by itself.
inline constexpr std::chrono::seconds kWebrtcStopLimit{2};

enum class WebrtcConnectionState { fresh, connecting, connected, disconnected, failed, closed };
enum class WebrtcGatheringState { fresh, gathering, complete };
enum class WebrtcSdpType { offer, answer };

struct WebrtcChannelInit {
    std::string protocol;
    bool ordered = true;
    std::optional<std::uint16_t> max_retransmits;         // none: no limit
    std::optional<std::uint16_t> max_packet_lifetime_ms;  // none: no lifetime
};

struct WebrtcReliability {
    bool ordered = true;
    std::optional<std::uint32_t> max_retransmits;
    std::optional<std::uint32_t> max_packet_lifetime_ms;
};

struct WebrtcChannelHandlers {
    std::function<void()> on_open;
    std::function<void()> on_closed;
    std::function<void(std::string)> on_error;
    std::function<void(std::vector<std::uint8_t>)> on_binary;
    std::function<void(std::string)> on_text;
};

class WebrtcDataChannel {
public:
    virtual ~WebrtcDataChannel() = default;
    virtual std::string label() const = 0;
    virtual std::string protocol() const = 0;
    virtual WebrtcReliability reliability() const = 0;
    virtual bool is_open() const = 0;
    // Bytes handed to `send` and not yet passed to the network.
    virtual std::size_t buffered_amount() const = 0;
    // Sends one binary message; never blocks. False when the channel refused it.
    virtual bool send(std::span<const std::uint8_t> bytes) = 0;
    // Messages that arrived before the first call are handed to the new
    // handlers at once, in order.
    virtual void set_handlers(WebrtcChannelHandlers handlers) = 0;
};

// The host's video track: H.264, one payload type, picture-loss feedback.
struct WebrtcVideoInit {
    std::string mid = "screen";
    std::uint8_t payload_type = 96;
    std::uint32_t ssrc = 0;
    std::string profile_level_id;  // 6 hex digits, written into the fmtp line as given
};

struct WebrtcTrackHandlers {
    std::function<void()> on_open;
    std::function<void()> on_closed;
    std::function<void(std::string)> on_error;
    std::function<void(std::vector<std::uint8_t>)> on_rtp;  // viewer: one received RTP packet
    std::function<void()> on_keyframe_request;              // host: the viewer asked for a key frame
};

class WebrtcVideoTrack {
public:
    virtual ~WebrtcVideoTrack() = default;
    virtual std::string mid() const = 0;
    virtual std::string media() const = 0;  // "video"
    // Open while the connection is connected and the peer's certificate is known.
    virtual bool is_open() const = 0;
    // Host: sends one RTP packet as it is; never blocks. False when the
    // track is not open or the packet was refused; when the send queue holds
    // 16 MiB the packet is dropped without a report.
    virtual bool send_rtp(std::span<const std::uint8_t> packet) = 0;
    // Viewer: asks the sender for a key frame (RTCP picture-loss indication).
    // False when nothing was sent, for example before the first packet arrived.
    virtual bool request_keyframe() = 0;
    virtual void set_handlers(WebrtcTrackHandlers handlers) = 0;
};

// A certificate fingerprint as a description carries it.
struct WebrtcFingerprint {
    std::string algorithm;  // "sha-256"
    std::string value;      // 32 upper-case hex pairs joined by ":"
};

struct WebrtcCandidate {
    std::string type;     // "host", "srflx", "prflx", "relay" or "unknown"
    std::string address;  // empty when unknown
    std::uint16_t port = 0;
};

struct WebrtcStats {
    std::optional<double> rtt_ms;           // round-trip time the RTCP reports measured
    std::optional<WebrtcCandidate> local;   // of the selected pair
    std::optional<WebrtcCandidate> remote;  // of the selected pair
};

struct WebrtcTransportHandlers {
    std::function<void(WebrtcGatheringState)> on_gathering_state;
    // Connected is reported only once the peer's certificate can be read.
    std::function<void(WebrtcConnectionState)> on_state;
    // Once, when the ICE agent has its first working candidate pair: a
    // connectivity check, ours or the peer's, was answered and verified with
    // the session's ICE credentials. The DTLS handshake comes next.
    std::function<void()> on_path_found;
    std::function<void(std::shared_ptr<WebrtcDataChannel>)> on_data_channel;  // opened by the peer
    std::function<void(std::shared_ptr<WebrtcVideoTrack>)> on_track;          // viewer: the offered track
};

class WebrtcTransport {
public:
    virtual ~WebrtcTransport() = default;
    // Set once, before any other operation.
    virtual void set_handlers(WebrtcTransportHandlers handlers) = 0;
    // Host, before the offer: the send-only video track.
    virtual std::shared_ptr<WebrtcVideoTrack> add_video_track(const WebrtcVideoInit& init) = 0;
    // Host: before the offer, or after the connection opened.
    virtual std::shared_ptr<WebrtcDataChannel> create_data_channel(const std::string& label,
                                                                   const WebrtcChannelInit& init) = 0;
    // Host: creates the offer, sets it as local description and starts gathering.
    virtual void set_local_offer() = 0;
    // Applies the peer's description.
    virtual void set_remote_description(std::string_view sdp, WebrtcSdpType type) = 0;
    // Viewer: creates the answer to the applied offer, sets it and starts
    // gathering. The offered video track reaches `on_track` on this thread
    // before the answer is set (so before any packet can arrive).
    virtual void set_local_answer() = 0;
    // The current local description as text; complete with candidates once
    // gathering is complete.
    virtual std::optional<std::string> local_description() const = 0;
    virtual WebrtcConnectionState state() const = 0;
    // PEM of the certificate the DTLS handshake met, once known.
    virtual std::optional<std::string> remote_certificate_pem() const = 0;
    virtual std::optional<std::string> local_certificate_pem() const = 0;
    // SHA-256 over the DER of the remote certificate.
    virtual std::optional<WebrtcFingerprint> remote_fingerprint() const = 0;
    // Blocks the owner's thread until the statistics arrive (or the
    // connection is gone, `kWebrtcStatsLimit` passed or a stop was
    // requested, giving empty fields).
    virtual WebrtcStats stats() = 0;
    virtual void close() = 0;
};

// The GStreamer webrtcbin implementation. Throws std::invalid_argument for a
// bad configuration and std::runtime_error when GStreamer cannot build it.
std::shared_ptr<WebrtcTransport> make_webrtc_transport(WebrtcConfig config);

// Does ahead what the first transport of the process would otherwise do on
// its way to the first offer or answer: initialise GStreamer and make the
// DTLS certificate that every transport of the process shares (an RSA key,
// tens to hundreds of milliseconds). Blocks until done; meant for a thread
// of its own started before the first session needs a transport. A failure
// is left for that transport to meet and report. `beside_key`, when given,
// is called once the DTLS plug-in is loaded and before the key is made: for
// other loading that should run beside the key rather than hold the dynamic
// loader while the plug-in waits for it. It must not throw.
void prepare_webrtc_transports(const std::function<void()>& beside_key = {}) noexcept;

// Loads, once per process, the plug-ins and element classes that webrtcbin
// uses in a negotiation (about 100 ms at the first session of a process,
// much of it the first transport's set-up and the viewer's applying of the
// offer). Meant for a thread of its own at a session's start, beside the
// wait for the peer; a failure is left for the transport to meet.
void load_webrtc_elements() noexcept;

// SHA-256 over the DER of the first certificate in `pem`; empty when it holds none.
std::optional<std::array<std::uint8_t, 32>> certificate_sha256(std::string_view pem);
// "AB:CD:...", 95 characters.
std::string fingerprint_hex(const std::array<std::uint8_t, 32>& digest);

}  // namespace remote::peer
