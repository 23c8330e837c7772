#pragma once
// LAN signaling: one TCP connection between the host's LAN address and the
// viewer, over which the host's offer, the viewer's answer and then both
// device proofs travel as "RCLAN04" messages (see signal_message.hpp).
//
// Every socket is nonblocking; every wait is a poll of at most 100 ms after
// which the caller's stop token is checked ("Connection cancelled locally").
// A transfer must finish within 20 s of its start, a connect within 20 s of
// its start ("LAN signaling deadline exceeded"). Sends use MSG_NOSIGNAL, so a
// peer that went away gives an error, never SIGPIPE.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "remote/identity/p256.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan {

inline constexpr std::string_view kCancelledText = "Connection cancelled locally";
inline constexpr std::string_view kLanDeadlineText = "LAN signaling deadline exceeded";
inline constexpr std::string_view kPeerClosedText = "Peer closed LAN signaling";

inline constexpr std::chrono::milliseconds kLanWaitSlice{100};
inline constexpr std::chrono::seconds kLanTransferLimit{20};
inline constexpr std::chrono::seconds kLanConnectLimit{20};
inline constexpr std::size_t kLanChunkLimit = 65536;
inline constexpr int kLanListenBacklog = 128;

// The monotonic clock the deadlines are measured on; tests give their own.
struct SignalingClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Move-only owner of one socket descriptor; -1 when empty.
class SignalingSocket {
public:
    SignalingSocket() noexcept = default;
    explicit SignalingSocket(int fd) noexcept : fd_(fd) {}
    SignalingSocket(SignalingSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    SignalingSocket& operator=(SignalingSocket&& other) noexcept;
    SignalingSocket(const SignalingSocket&) = delete;
    SignalingSocket& operator=(const SignalingSocket&) = delete;
    ~SignalingSocket() { reset(); }

    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept;
    // The bound local port (a listener bound to port 0 learns its port here).
    std::uint16_t local_port() const;

private:
    int fd_ = -1;
};

enum class SignalDirection { send, receive };

// The IPv4 socket address of a dotted address text and port, after the
// loopback-or-private address rule.
sockaddr_in lan_socket_address(std::string_view address, std::uint16_t port);

// Errors of accept that only mean the connection went away before it was
// taken (Linux also reports the connection's pending network error there).
bool transient_accept_error(int err) noexcept;

// The peer of an accepted connection must be a loopback or private IPv4 address.
bool lan_peer_allowed(const sockaddr_in& peer, socklen_t size) noexcept;

// Host: a nonblocking listener bound to the own LAN address and session port,
// with SO_REUSEADDR so a new session can listen again at once. Its backlog
// lets a few connections wait while the host is busy (opening capture,
// gathering candidates), so that one stray connection cannot leave a viewer's
// connect unanswered; the host itself keeps at most a bounded number.
SignalingSocket listen_lan_signaling(std::string_view own_address, std::uint16_t port);

// Host: waits without a deadline for one viewer from a loopback or private
// IPv4 address (others are closed and waiting goes on). The caller closes the
// listener once a viewer is accepted.
SignalingSocket accept_lan_viewer(const SignalingSocket& listener, std::stop_token stop);

// Viewer: connects from the own address to the host within
// kLanConnectLimit, its attempts spread at random times (LanHostConnector,
// whose `random` draws them). The port is chosen at the connect, so it need
// only be free towards the host's address and port: connections of the own
// address to other peers do not use up its ports.
SignalingSocket connect_lan_host(std::string_view own_address, std::string_view host_address, std::uint16_t port,
                                 std::stop_token stop, const SignalingClock& clock = {},
                                 std::function<std::uint32_t()> random = {});

void write_lan_description(const SignalingSocket& connection, const SignalMessage& message, std::stop_token stop,
                           const SignalingClock& clock = {});
SignalMessage read_lan_description(const SignalingSocket& connection, std::stop_token stop,
                                   const SignalingClock& clock = {});
void write_lan_proof(const SignalingSocket& connection, const identity::Signature& proof, std::stop_token stop,
                     const SignalingClock& clock = {});
identity::Signature read_lan_proof(const SignalingSocket& connection, std::stop_token stop,
                                   const SignalingClock& clock = {});

// Moves exactly `length` bytes, in calls of at most 64 KiB, within one 20 s
// deadline that starts with the call.
void transfer_exact(const SignalingSocket& socket, std::uint8_t* buffer, std::size_t length, SignalDirection direction,
                    std::stop_token stop, const SignalingClock& clock = {});

// Returns once the socket is readable (receive) or writable (send), or has an
// error or hang-up pending for the next call to report.
void wait_socket_ready(const SignalingSocket& socket, SignalDirection direction, std::stop_token stop,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                       const SignalingClock& clock = {});

}  // namespace remote::lan
