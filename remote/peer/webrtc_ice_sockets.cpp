// The ICE agent under a WebRTC transport (webrtc_ice_sockets.hpp).

#include "remote/peer/webrtc_ice_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <unistd.h>

#include <string_view>
#include <utility>

namespace remote::peer::gst {
namespace {

void on_remote_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
    auto sockets = lock_weak<IceSockets>(data);
    if (!sockets || !candidate || candidate->type != NICE_CANDIDATE_TYPE_PEER_REFLEXIVE ||
        candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&candidate->addr) != 4) {
        return;
    }
    sockaddr_in address{};
    nice_address_copy_to_sockaddr(&candidate->addr, reinterpret_cast<sockaddr*>(&address));
    sockets->learn({ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)});
}

// A working candidate pair: one of our checks, or one of the peer's, was
// answered and verified with the session's credentials.
void on_component_state(NiceAgent*, guint, guint, guint state, gpointer data) {
    if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY) return;
    auto core = lock_weak<Core>(data);
    if (!core) return;
    {
        std::lock_guard lock(core->mutex);
        if (core->closed || core->path_found) return;
        core->path_found = true;
    }
    core->emit(&WebrtcTransportHandlers::on_path_found);
}

}  // namespace

std::vector<UdpEndpoint> remote_candidate_endpoints(const GstSDPMessage* message) {
    std::vector<std::string_view> candidates;
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(message, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
            if (attribute->key && attribute->value && std::string_view(attribute->key) == "candidate") {
                candidates.emplace_back(attribute->value);
            }
        }
    }
    return udp_candidate_endpoints(candidates);
}

std::string ice_ufrag(const GstSDPMessage* message) {
    if (const gchar* value = gst_sdp_message_get_attribute_val(message, "ice-ufrag")) return value;
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        if (const gchar* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, m), "ice-ufrag"))
            return value;
    }
    return {};
}

std::vector<int> own_agent_sockets(GstElement* webrtc, GObject* dtls_transport) {
    GObject* ice = nullptr;
    g_object_get(dtls_transport, "transport", &ice, nullptr);
    if (!ice) return {};
    GRef<GObject> ice_ref(ice);
    GObject* stream = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "stream")) g_object_get(ice, "stream", &stream, nullptr);
    if (!stream) return {};
    GRef<GObject> stream_ref(stream);
    guint stream_id = 0;
    g_object_get(stream, "stream-id", &stream_id, nullptr);
    GObject* ice_agent = nullptr;
    g_object_get(webrtc, "ice-agent", &ice_agent, nullptr);
    if (!ice_agent) return {};
    GRef<GObject> ice_agent_ref(ice_agent);
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice_agent), "agent")) {
        g_object_get(ice_agent, "agent", &agent, nullptr);
    }
    if (!agent) return {};
    GRef<GObject> agent_ref(agent);
    GPtrArray* sockets = nice_agent_get_sockets(NICE_AGENT(agent), stream_id, NICE_COMPONENT_TYPE_RTP);
    if (!sockets) return {};
    std::vector<int> fds;
    for (guint i = 0; i < sockets->len; ++i) {
        const int fd = g_socket_get_fd(G_SOCKET(g_ptr_array_index(sockets, i)));
        const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (own >= 0) fds.push_back(own);
    }
    g_ptr_array_unref(sockets);
    return fds;
}

void watch_ice_agent(GObject* agent, const std::shared_ptr<Core>& core, const std::shared_ptr<IceSockets>& sockets) {
    connect_weak(agent, "component-state-changed", G_CALLBACK(on_component_state), core);
    connect_weak(agent, "new-remote-candidate-full", G_CALLBACK(on_remote_candidate), sockets);
}

}  // namespace remote::peer::gst
