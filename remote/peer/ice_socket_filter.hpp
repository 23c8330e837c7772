#pragma once
// Kernel filters on the UDP sockets of an ICE agent.
//
// Threat: a LAN client learns the host's ICE port from the offer (the pool
// sends it to every connection) and floods that port with UDP, from its own
// address or forged ones, at any time - only while a viewer's session starts,
// say. Every datagram that reaches the socket is read by the agent's receive
// thread under the agent's lock; at some hundred thousand datagrams a second
// the socket never runs dry, the thread never lets the lock go for long, and
// every other user of the agent (applying a description, statistics,
// stopping the pipeline) waits behind it.
//
// Mechanism: a socket filter runs in the kernel before a datagram is queued,
// so a dropped one costs the receiving process nothing. A LAN connection
// knows the one endpoint its peer sends from before any datagram of the peer
// matters (the description's single host candidate), so its sockets take
// datagrams from that address and port only, and from nobody before the
// remote description is known; a connection that closes takes none at all,
// so the agent's thread runs dry and the pipeline can stop. A flood from any
// other address or port is dropped whatever its rate. What is left: a client
// that sends with the peer's exact address and port as its source (it must
// see the peer's description or its packets on the wire to know the port).
//
// These functions only set socket options; they never wait and take no lock.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace remote::peer {

struct UdpEndpoint {
    std::uint32_t address = 0;  // IPv4, host order
    std::uint16_t port = 0;
    bool operator==(const UdpEndpoint&) const = default;
};

// The endpoints of the UDP IPv4 candidates of one "a=candidate:" value each
// ("<foundation> <component> udp <priority> <address> <port> typ ..."); a
// value that is not such a candidate is left out.
std::vector<UdpEndpoint> udp_candidate_endpoints(std::span<const std::string_view> candidates);

// Lets only datagrams whose source is one of `allowed` reach the socket `fd`
// (an IPv4 UDP socket); with none allowed, no datagram does. Replaces any
// filter set before. Throws std::runtime_error "Filter ICE socket failed
// (errno N)".
void restrict_udp_sources(int fd, std::span<const UdpEndpoint> allowed);

}  // namespace remote::peer
