#pragma once
// Kernel filters on the UDP sockets of an ICE agent.
//
// Threat: a LAN client that has read this code learns the host's ICE port
// and credentials from the offer (the pool sends it to every connection) and
// floods that port with UDP at any time, only while a viewer's session
// starts for instance: from its own address, from forged addresses, with
// valid ICE checks signed with the offer's password. Every datagram that
// reaches the socket is read by libnice's receive thread under the agent's
// lock (a valid check is also verified, answered and remembered); at some
// ten to hundred thousand datagrams a second the socket never runs dry, the
// thread hardly lets the lock go, and every other user of the agent waits
// behind it: webrtcbin applying the answer (and with it every property read
// of webrtcbin), the statistics, the pipeline's stop. The viewer's own checks
// drown in the full socket.
//
// Mechanism: a socket filter runs in the kernel before a datagram is queued,
// so a dropped one never wakes the process. A LAN connection knows the one
// endpoint its peer sends from before any datagram of the peer matters: the
// remote description's single host candidate (a LAN description carries
// exactly one, and a peer-reflexive one is refused). So its sockets take
// datagrams from that address and port, and from nobody before the remote
// description is known; a connection that closes takes none at all, so the
// receive thread runs dry and the pipeline can stop. A flood from any other
// address, or from the peer's address and another port, is dropped whatever
// its rate, at the cost of the kernel's receive path only.
//
// A peer behind NAT (a virtual machine, some Wi-Fi gear) sends its checks
// from another port, or another address, than its candidate names. Once both
// descriptions are known the sockets also take, from any source, a STUN
// Binding request whose USERNAME is exactly "<our ufrag>:<the peer's
// ufrag>", which is what the peer's checks carry; the agent verifies such a
// request with its password and, when it holds, learns the source as the
// peer's peer-reflexive candidate. Up to kMaxLearnedSources such learned
// sources are then taken like the candidate, so that the answers to our own
// checks, DTLS, SCTP and media get through the NAT's mapping as well. (The
// address the signaling connection came from would cover a NAT that keeps
// the address and changes the port, not one that changes the address.)
//
// What is left: a client that sends with the peer's exact address and port
// as its source, or Binding requests with the exact USERNAME. It must learn
// the port, or the peer's user fragment, which only the peer's description
// (sent to the host alone) and the peer's own packets show, so it must see
// traffic between the two on the wire. Such a flood holds the agent as
// before; the waits on it are bounded (webrtc_transport.hpp), so the session
// fails and ends instead of hanging. The peer's user fragment cannot be
// guessed (webrtcbin makes 32 random characters of 64), and each wrong guess
// is dropped in the kernel. A learned source needs a request signed with our
// password, which the offer shows to every LAN connection, so a client that
// also knows the peer's user fragment could add sources of its choosing: at
// most kMaxLearnedSources, each of which floods no worse than the peer's own
// endpoint.
//
// Against the honest user: the peer's checks, DTLS, SCTP and media all come
// from its candidate or, behind NAT, from the source its checks came from,
// which is also what the ICE agent itself accepts. Server-relayed sessions
// (STUN, TURN, public addresses) are not filtered until they close.
//
// These functions only set socket options; they never wait and take no lock.

#include <cstddef>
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

// Peer-reflexive sources a connection learns at most.
inline constexpr std::size_t kMaxLearnedSources = 4;
// The longest USERNAME a filter matches: two user fragments of 256 and ":".
inline constexpr std::size_t kMaxBindingUsername = 513;

// Lets only these datagrams reach the socket `fd` (an IPv4 UDP socket):
// those whose source is one of `allowed` and, when `binding_username` is not
// empty, STUN Binding requests whose USERNAME attribute (among the first
// eight attributes) is exactly `binding_username`, from any source. With
// neither, no datagram does. A USERNAME longer than kMaxBindingUsername is
// left out. Replaces any filter set before. Throws std::runtime_error
// "Filter ICE socket failed (errno N)".
void restrict_udp_sources(int fd, std::span<const UdpEndpoint> allowed, std::string_view binding_username = {});

}  // namespace remote::peer
