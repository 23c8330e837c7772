#pragma once
// The mailbox of one server-relayed session. The app's server client relays
// signaling as text triples; the runner's main thread delivers incoming ones
// and drains outgoing ones, the session thread queues its own and waits for
// the peer's. Both queues hold at most 4 messages.
//
// Triples: "offer"/"answer" carry the session description as payload and the
// 145-byte description header (kind, width, height, frame rate,
// profile-level-id big-endian, session id, nonce, public key) as 290
// lower-case hex digits of metadata; "proof" carries 128 lower-case hex digits
// of the device proof; "direct" (outgoing only) says "relay" or "direct".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "remote/identity/p256.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan {

struct WanMessage {
    std::string type;
    std::string payload;
    std::string metadata;
};

inline constexpr std::size_t kWanQueueLimit = 4;
inline constexpr std::size_t kWanHeaderSize = 145;
inline constexpr std::size_t kMaxWanMetadata = 2 * kWanHeaderSize;
inline constexpr std::chrono::seconds kWanReceiveLimit{45};
inline constexpr std::chrono::milliseconds kWanWaitSlice{50};

inline constexpr std::string_view kWanInvalidMessageText = "Invalid WAN signaling message";
inline constexpr std::string_view kWanIncomingFullText = "WAN signaling queue exceeded";
inline constexpr std::string_view kWanOutgoingFullText = "WAN outgoing queue exceeded";
inline constexpr std::string_view kWanTimeoutText = "Server signaling timed out";
inline constexpr std::string_view kWanRoleText = "Unexpected WAN SDP role";
inline constexpr std::string_view kWanSdpText = "Invalid WAN SDP";
inline constexpr std::string_view kWanProofTypeText = "Expected WAN device proof";

// The metadata of a description triple: hex of the 145-byte header.
std::string wan_description_metadata(const SignalMessage& message);
// A received description triple as a message (checks in the mailbox's order).
SignalMessage parse_wan_description(const WanMessage& message);
// A received proof triple's 64 bytes.
identity::Signature parse_wan_proof(const WanMessage& message);

class WanExchange {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit WanExchange(Clock now = [] { return std::chrono::steady_clock::now(); });
    WanExchange(const WanExchange&) = delete;
    WanExchange& operator=(const WanExchange&) = delete;

    // App side.
    void deliver(WanMessage message);
    std::vector<WanMessage> drain_outgoing();

    // Session side.
    void send_description(const SignalMessage& message);
    void send_proof(const identity::Signature& proof);
    void report_path(bool relayed);
    SignalMessage receive_description(std::stop_token stop);
    identity::Signature receive_proof(std::stop_token stop);

private:
    void queue_outgoing(WanMessage message);
    WanMessage next_incoming(std::stop_token stop);

    Clock now_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<WanMessage> incoming_;
    std::deque<WanMessage> outgoing_;
};

}  // namespace remote::lan
