#pragma once
// LAN discovery over UDP/IPv4: the host's responder thread answers queries for
// its device code or numeric code with its session signaling port; the
// viewer's discover_host broadcasts a query three times and returns the one
// host that answered.
//
// What a LAN client can do to the responder: send any number of queries
// from any source address and port (UDP sources are forged at will), and see
// the viewer's broadcast queries, so it knows the viewer's address, port and
// nonce from the first query on. A viewer's first query looks like any
// forged one, so a reply budget shared with other queries (for all senders,
// per address, per address and port, or a table of them) is one such a
// client can spend for the viewer. The responder therefore answers every
// query for its code from a loopback or private address, at once, and keeps
// nothing from one datagram to the next: a reply is exactly as large as its
// query and goes only to the query's source, so answering multiplies
// nothing, and a reply is never taken for a query, so a source forged as
// this or another responder starts no exchange; each datagram costs one
// receive and at most one send that never blocks (a reply the socket cannot
// take at once is dropped), and nothing is queued. What remains is sheer
// volume: queries beyond what one thread receives are dropped by the kernel
// before the responder sees them, whoever sent them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "remote/lan/discovery_datagram.hpp"
#include "remote/lan/lan_interface.hpp"

namespace remote::lan {

inline constexpr std::string_view kDiscoveryCancelledText = "Connection cancelled locally";
inline constexpr std::string_view kDiscoveryCollisionText =
    "같은 접속 코드에 여러 기기가 응답했습니다. 저장된 기기 또는 전체 식별자를 사용하세요.";
inline constexpr std::string_view kDiscoveryNotFoundText =
    "이 코드의 PC를 같은 내부망에서 찾지 못했습니다. 상대 앱과 네트워크 연결을 확인해 주세요.";

// The longest single wait of every blocking step, between stop-token checks.
inline constexpr std::chrono::milliseconds kDiscoveryWaitSlice{100};
inline constexpr int kDiscoveryAttempts = 3;
// The datagrams a lookup still reads, once a window has passed, of what its
// socket already holds.
inline constexpr int kDiscoveryLateReads = 64;
inline constexpr std::chrono::milliseconds kDiscoveryListenWindow{700};

class DiscoveryResponder {
public:
    // Normalises the own device code (std::invalid_argument when invalid) and
    // starts the thread, named "zerav-discovery". The interface address
    // decides the bind: a loopback address binds only itself, any other
    // address all interfaces.
    DiscoveryResponder(const LanInterface& lan, std::string_view own_device_code, std::uint16_t session_port,
                       std::uint16_t discovery_port);
    // Asks the thread to stop and joins it (within about one wait slice).
    ~DiscoveryResponder();

    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // The thread's failure text; empty while healthy. The thread ends at its
    // first failure and is never restarted.
    std::string last_error() const;

private:
    void run(std::stop_token stop);

    const std::string address_;
    const std::string device_code_;
    const std::string numeric_code_;
    const std::uint16_t session_port_;
    const std::uint16_t discovery_port_;
    mutable std::mutex mutex_;
    std::string last_error_;
    std::jthread thread_;  // last: starts after every member above exists
};

std::unique_ptr<DiscoveryResponder> make_discovery_responder(const LanInterface& lan, std::string_view own_device_code,
                                                             std::uint16_t session_port, std::uint16_t discovery_port);

// Finds the host that answers to `target` (a 9-digit numeric code or a device
// code) on the interface's subnet: three queries to the broadcast address at
// `port`, each followed by a listening window (700 ms unless given). Throws
// kDiscoveryCancelledText on a stop request, kDiscoveryCollisionText when
// replies disagree, kDiscoveryNotFoundText when nobody answered.
DiscoveredHost discover_host(const LanInterface& lan, std::string_view target, std::uint16_t port, std::stop_token stop,
                             std::chrono::steady_clock::duration window = kDiscoveryListenWindow);

}  // namespace remote::lan
