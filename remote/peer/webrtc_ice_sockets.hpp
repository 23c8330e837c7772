#pragma once
// The ICE agent under a WebRTC transport, as the transport sees it: the
// kernel filters on its sockets, which follow the descriptions, the
// peer-reflexive sources the agent learns and the close
// (ice_socket_filter.hpp), and the agent's report of its first working
// candidate pair. Internal to remote/peer.

#include <gst/sdp/sdp.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/peer/ice_socket_filter.hpp"
#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

// The endpoints of the candidates in every medium of `message`.
std::vector<UdpEndpoint> remote_candidate_endpoints(const GstSDPMessage* message);

// The ICE user fragment of `message`: the session's, else its first medium's.
std::string ice_ufrag(const GstSDPMessage* message);

// The filters on one connection's ICE sockets (ice_socket_filter.hpp): what
// they take follows the descriptions, the peer-reflexive sources the agent
// learns and the close. Shared with the agent's signal handlers, which may
// run on its own thread at any time.

class IceSockets {
public:
    explicit IceSockets(bool only_remote) : only_remote_(only_remote) {}
    ~IceSockets() {
        for (const int fd : fds_) ::close(fd);
    }
    IceSockets(const IceSockets&) = delete;
    IceSockets& operator=(const IceSockets&) = delete;

    bool adopted() {
        std::lock_guard lock(mutex_);
        return !fds_.empty();
    }
    // Our own descriptors of the agent's sockets (so a socket the agent has
    // closed is never confused with a new one), filtered at once.
    void adopt(std::vector<int> fds) {
        std::lock_guard lock(mutex_);
        for (const int fd : fds_) ::close(fd);
        fds_ = std::move(fds);
        refilter();
    }
    void set_local_ufrag(std::string ufrag) {
        std::lock_guard lock(mutex_);
        local_ufrag_ = std::move(ufrag);
        refilter();
    }
    void set_remote(std::vector<UdpEndpoint> endpoints, std::string ufrag) {
        std::lock_guard lock(mutex_);
        remote_ = std::move(endpoints);
        remote_ufrag_ = std::move(ufrag);
        refilter();
    }
    // A source the agent learned from a Binding request it verified. A
    // filter that cannot be set leaves the one before.
    void learn(UdpEndpoint source) noexcept {
        std::lock_guard lock(mutex_);
        if (closed_ || !only_remote_ || learned_.size() >= kMaxLearnedSources) return;
        for (const UdpEndpoint& known : remote_) {
            if (known == source) return;
        }
        for (const UdpEndpoint& known : learned_) {
            if (known == source) return;
        }
        learned_.push_back(source);
        try {
            refilter();
        } catch (const std::exception&) {}
    }
    // No datagram any more; goes on past a socket it cannot filter.
    void close() noexcept {
        std::lock_guard lock(mutex_);
        closed_ = true;
        refilter();
    }

private:
    // Called with `mutex_` held: nothing once closed; with `only_remote_`,
    // the remote candidates and the learned sources (none before the remote
    // description) and, once both user fragments are known, the peer's
    // Binding requests.
    void refilter() {
        if (!closed_ && !only_remote_) return;
        std::vector<UdpEndpoint> allowed;
        std::string username;
        if (!closed_) {
            allowed = remote_;
            allowed.insert(allowed.end(), learned_.begin(), learned_.end());
            if (!local_ufrag_.empty() && !remote_ufrag_.empty()) username = local_ufrag_ + ":" + remote_ufrag_;
        }
        for (const int fd : fds_) {
            try {
                restrict_udp_sources(fd, allowed, username);
            } catch (const std::exception&) {
                if (!closed_) throw;  // closing goes on regardless
            }
        }
    }

    std::mutex mutex_;
    const bool only_remote_;
    std::vector<int> fds_;
    std::vector<UdpEndpoint> remote_;
    std::vector<UdpEndpoint> learned_;
    std::string local_ufrag_;
    std::string remote_ufrag_;
    bool closed_ = false;
};

// Our own descriptors of the sockets of the ICE agent under webrtcbin
// `webrtc`, of the stream that `dtls_transport` (webrtcbin's DTLS transport)
// runs on; none while the agent has not made them.
std::vector<int> own_agent_sockets(GstElement* webrtc, GObject* dtls_transport);

// Connects to the signals of the NiceAgent `agent`: its first working pair is
// reported to `core` (WebrtcTransportHandlers::on_path_found), the
// peer-reflexive sources it learns go to `sockets`.
void watch_ice_agent(GObject* agent, const std::shared_ptr<Core>& core, const std::shared_ptr<IceSockets>& sockets);

}  // namespace remote::peer::gst
