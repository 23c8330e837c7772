// GStreamer webrtcbin behind the WebRTC transport seam: the pipeline's
// making, its ICE configuration and the offer/answer steps. The pipeline's
// bounded waits and connection state (webrtc_pipeline.cpp), the ICE agent's
// sockets and reports (webrtc_ice_sockets.cpp), the data channels, the video
// track and the statistics live beside it (webrtc_channel.cpp,
// webrtc_track.cpp, webrtc_stats.cpp).
//
// Shape of the pipeline: one webrtcbin; on the host an appsrc feeding our RTP
// packets into the requested sink pad; on the viewer an appsink that the
// receive pad is linked to once webrtcbin adds it (at the first packet).
//
// Pipeline state changes run on GStreamer's own workers (gst_element_call_async),
// the owner's thread waiting for them with a deadline; a close requested from
// inside a handler (a GStreamer thread) does not wait, because a streaming
// thread cannot stop itself. Nothing the owner's thread waits for is
// unbounded (webrtc_pipeline.hpp).

#include "remote/peer/webrtc_transport.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <nice/agent.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "remote/peer/webrtc_channel.hpp"
#include "remote/peer/webrtc_gst.hpp"
#include "remote/peer/webrtc_ice_sockets.hpp"
#include "remote/peer/webrtc_liveness.hpp"
#include "remote/peer/webrtc_pipeline.hpp"
#include "remote/peer/webrtc_stats.hpp"
#include "remote/peer/webrtc_track.hpp"

namespace remote::peer {
namespace {

using namespace gst;

// Receive-side jitter buffer of webrtcbin's RTP bin. In-order packets pass at
// once; this is only how long a gap is waited for before the packets behind
// it go on (the frame assembler above has its own window).
constexpr guint kJitterLatencyMs = 20;
constexpr guint kIcePacingMs = 5;
// Receive buffer of the selected ICE socket: the default drops bursts of a
// 1080p key frame.
constexpr gint kReceiveBufferBytes = 4 * 1024 * 1024;
// Video packets queued towards webrtcbin before new ones are dropped.
constexpr guint64 kSendQueueBytes = 16 * 1024 * 1024;

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Callbacks of webrtcbin that the negotiation needs.

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core || core->is_closed()) return;
    std::shared_ptr<WebrtcDataChannel> wrapped = wrap_data_channel(channel, core);
    core->emit(&WebrtcTransportHandlers::on_data_channel, std::move(wrapped));
}

struct PadAddedTarget {
    GRef<GstElement> appsink;
};

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto target = lock_weak<PadAddedTarget>(data);
    if (!target || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstPad* sink = gst_element_get_static_pad(target->appsink.get(), "sink");
    if (sink && !gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
    if (sink) gst_object_unref(sink);
}

// ---------------------------------------------------------------------------

class GstWebrtcTransport final : public WebrtcTransport {
public:
    explicit GstWebrtcTransport(const WebrtcConfig& config)
        : core_(std::make_shared<Core>()),
          sockets_(std::make_shared<IceSockets>(config.only_remote_candidates)),
          stop_(config.stop),
          only_remote_(config.only_remote_candidates) {
        pipeline_ = GRef<GstElement>(gst_pipeline_new(nullptr));
        GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
        if (!pipeline_ || !webrtc) {
            if (webrtc) gst_object_unref(webrtc);
            throw std::runtime_error("GStreamer webrtcbin is not available");
        }
        gst_object_ref_sink(webrtc);
        webrtc_ = GRef<GstElement>(webrtc);
        gst_bin_add(GST_BIN(pipeline_.get()), webrtc_.get());

        g_object_set(webrtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", kJitterLatencyMs,
                     "ice-transport-policy",
                     config.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                     nullptr);
        if (!config.stun_server.empty())
            g_object_set(webrtc_.get(), "stun-server", config.stun_server.c_str(), nullptr);

        GObject* ice = nullptr;
        g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
        if (!ice) throw std::runtime_error("webrtcbin has no ICE agent");
        GRef<GObject> ice_ref(ice);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp")) {
            g_object_set(ice, "ice-tcp", FALSE, nullptr);
        }
        // The agent would otherwise look for a UPnP gateway by multicasting
        // on every interface, whatever address it was told to bind to.
        GObject* agent = nullptr;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (!agent || !g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) {
            if (agent) g_object_unref(agent);
            throw std::runtime_error("ICE agent does not allow turning UPnP off");
        }
        g_object_set(agent, "upnp", FALSE, nullptr);
        // Every step of the checks waits for the agent's pacing tick: a check,
        // the stopping criterion and the nomination that follows are three
        // ticks, 60 ms of a connection's set-up at libnice's 20 ms. 5 ms is
        // the smallest pacing ICE allows.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
            g_object_set(agent, "stun-pacing-timer", kIcePacingMs, nullptr);
        watch_ice_agent(agent, core_, sockets_);
        g_object_unref(agent);
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", config.bind_address.c_str(), &added);
        if (!added) throw std::invalid_argument("ICE agent refused the bind address");

        for (const auto& turn : config.turn_servers) {
            // Built in one buffer that never grows, so that no copy of the
            // password is left behind uncleared.
            std::string user = percent_encode(turn.username);
            std::string password = percent_encode(turn.password);
            std::string url;
            url.reserve(32 + user.size() + password.size() + turn.host.size());
            url.append("turn://").append(user).append(":").append(password).append("@").append(turn.host);
            url.append(":").append(std::to_string(turn.port));
            OPENSSL_cleanse(password.data(), password.size());
            gboolean ok = FALSE;
            g_signal_emit_by_name(webrtc_.get(), "add-turn-server", url.c_str(), &ok);
            OPENSSL_cleanse(url.data(), url.size());
            if (!ok) throw std::invalid_argument("webrtcbin refused a TURN server");
        }

        connect_weak(webrtc_.get(), "notify::connection-state", G_CALLBACK(on_connection_state), core_);
        connect_weak(webrtc_.get(), "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), core_);
        connect_weak(webrtc_.get(), "on-data-channel", G_CALLBACK(on_data_channel), core_);
        watch_liveness(webrtc_.get(), core_);
        GstBus* bus = gst_element_get_bus(pipeline_.get());
        gst_bus_set_sync_handler(bus, on_bus_message, new std::weak_ptr<Core>(core_), &delete_weak_plain<Core>);
        gst_object_unref(bus);

        // Data channels are made while READY; the offer is started by us, never
        // by on-negotiation-needed.
        change_state(GST_STATE_READY, "Starting the WebRTC pipeline");
    }

    ~GstWebrtcTransport() override {
        close();
        // On a GStreamer thread the stop is not waited for; either way
        // GStreamer's worker holds its own reference to the pipeline.
        if (t_handler_depth == 0 && stopped_) stopped_->done.wait_until(after(kWebrtcStopLimit), {});
    }

    void set_handlers(WebrtcTransportHandlers handlers) override {
        std::lock_guard lock(core_->mutex);
        core_->handlers = std::move(handlers);
    }

    std::shared_ptr<WebrtcVideoTrack> add_video_track(const WebrtcVideoInit& init) override {
        GstCaps* caps = gst_caps_new_simple(
            "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "payload",
            G_TYPE_INT, static_cast<int>(init.payload_type), "clock-rate", G_TYPE_INT, 90000, "profile-level-id",
            G_TYPE_STRING, init.profile_level_id.c_str(), "packetization-mode", G_TYPE_STRING, "1",
            "level-asymmetry-allowed", G_TYPE_STRING, "0", "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE, "ssrc",
            G_TYPE_UINT, init.ssrc, "a-mid", G_TYPE_STRING, init.mid.c_str(), nullptr);

        GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
        if (!appsrc) {
            gst_caps_unref(caps);
            throw std::runtime_error("GStreamer appsrc is not available");
        }
        // Sending never waits: when the network cannot keep up and the queue
        // holds two of the largest frames, new packets are dropped and the
        // viewer's gap handling asks for a key frame.
        g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                     "max-bytes", kSendQueueBytes, "block", FALSE, nullptr);
        gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_UPSTREAM);
        gst_bin_add(GST_BIN(pipeline_.get()), appsrc);

        GstPad* sink = gst_element_request_pad_simple(webrtc_.get(), "sink_%u");
        if (!sink) {
            gst_caps_unref(caps);
            throw std::runtime_error("webrtcbin gave no video sink pad");
        }
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                         caps, nullptr);
            gst_object_unref(transceiver);
        }
        GstPad* src = gst_element_get_static_pad(appsrc, "src");
        GstPadLinkReturn linked = gst_pad_link(src, sink);
        gst_object_unref(sink);
        gst_caps_unref(caps);

        auto track_core = std::make_shared<TrackCore>();
        track_core->connection = core_;
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, track_upstream_probe,
                          new std::weak_ptr<TrackCore>(track_core), &delete_weak_plain<TrackCore>);
        gst_object_unref(src);
        if (linked != GST_PAD_LINK_OK) throw std::runtime_error("Video source did not link to webrtcbin");
        gst_element_sync_state_with_parent(appsrc);
        {
            std::lock_guard lock(core_->mutex);
            core_->tracks.push_back(track_core);
        }
        return make_video_track(init.mid, "video", appsrc, nullptr, track_core);
    }

    std::shared_ptr<WebrtcDataChannel> create_data_channel(const std::string& label,
                                                           const WebrtcChannelInit& init) override {
        GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                                                  "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
        if (init.max_retransmits) {
            gst_structure_set(options, "max-retransmits", G_TYPE_INT, static_cast<int>(*init.max_retransmits), nullptr);
        }
        if (init.max_packet_lifetime_ms) {
            gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT,
                              static_cast<int>(*init.max_packet_lifetime_ms), nullptr);
        }
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_.get(), "create-data-channel", label.c_str(), options, &channel);
        gst_structure_free(options);
        if (!channel) throw std::runtime_error("webrtcbin refused the data channel \"" + label + "\"");
        auto wrapped = wrap_data_channel(channel, core_);
        g_object_unref(channel);
        return wrapped;
    }

    void set_local_offer() override {
        play();
        Promise created;
        g_signal_emit_by_name(webrtc_.get(), "create-offer", nullptr, created.get());
        const GstStructure* reply = wait_promise(created, "Creating the offer", kWebrtcCreateLimit, stop_);
        GstWebRTCSessionDescription* offer = nullptr;
        if (reply) gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
        if (!offer) throw std::runtime_error("Creating the offer gave no description");
        set_local(offer);
    }

    void set_remote_description(std::string_view sdp, WebrtcSdpType type) override {
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new(&message);
        if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                         message) != GST_SDP_OK) {
            gst_sdp_message_free(message);
            throw std::invalid_argument("Remote description does not parse");
        }
        bool viewer = type == WebrtcSdpType::offer;
        if (only_remote_) {
            // Before webrtcbin takes the description: from here on only the
            // peer's candidates reach the sockets, whatever the agent's
            // receive thread was busy with.
            try {
                sockets_->set_remote(remote_candidate_endpoints(message), ice_ufrag(message));
            } catch (...) {
                gst_sdp_message_free(message);
                throw;
            }
        }
        if (viewer) prepare_receiver();
        play();
        GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
            viewer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
        Promise applied;
        g_signal_emit_by_name(webrtc_.get(), "set-remote-description", description, applied.get());
        gst_webrtc_session_description_free(description);
        wait_promise(applied, "Applying the remote description", kWebrtcApplyLimit, stop_);
        attach_dtls();
    }

    void set_local_answer() override {
        Promise created;
        g_signal_emit_by_name(webrtc_.get(), "create-answer", nullptr, created.get());
        const GstStructure* reply = wait_promise(created, "Creating the answer", kWebrtcCreateLimit, stop_);
        GstWebRTCSessionDescription* answer = nullptr;
        if (reply) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        if (!answer) throw std::runtime_error("Creating the answer gave no description");
        // webrtcbin makes the transceiver for the offered medium while it
        // creates the answer; announce it before the answer goes out.
        try {
            announce_offered_track();
        } catch (...) {
            gst_webrtc_session_description_free(answer);
            throw;
        }
        set_local(answer);
    }

    std::optional<std::string> local_description() const override {
        GstWebRTCSessionDescription* description = nullptr;
        g_object_get(webrtc_.get(), "local-description", &description, nullptr);
        if (!description) return std::nullopt;
        gchar* text = gst_sdp_message_as_text(description->sdp);
        gst_webrtc_session_description_free(description);
        if (!text) return std::nullopt;
        std::string out(text);
        g_free(text);
        return out;
    }

    WebrtcConnectionState state() const override {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed) return WebrtcConnectionState::closed;
            if (core_->peer_silent) return WebrtcConnectionState::disconnected;
            if (core_->reported_connected && core_->webrtc_connected) return WebrtcConnectionState::connected;
            // As webrtcbin last reported it: reading its property would wait
            // for webrtcbin's lock, which an operation may hold while it waits
            // for the ICE agent. Connected waits for the peer's certificate.
            const WebrtcConnectionState mapped = core_->webrtc_state;
            return mapped == WebrtcConnectionState::connected ? WebrtcConnectionState::connecting : mapped;
        }
    }

    std::optional<std::string> remote_certificate_pem() const override {
        return string_property(dtls().get(), "remote-certificate");
    }
    std::optional<std::string> local_certificate_pem() const override {
        return string_property(dtls().get(), "certificate");
    }
    std::optional<WebrtcFingerprint> remote_fingerprint() const override {
        auto pem = remote_certificate_pem();
        if (!pem) return std::nullopt;
        auto digest = certificate_sha256(*pem);
        if (!digest) return std::nullopt;
        return WebrtcFingerprint{"sha-256", fingerprint_hex(*digest)};
    }

    WebrtcStats stats() override {
        if (core_->is_closed()) return {};
        return read_webrtc_stats(webrtc_.get(), after(kWebrtcStatsLimit), stop_);
    }

    void close() override {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->closed) return;
            core_->closed = true;
        }
        stop_liveness_check(*core_);
        // No more datagrams: the agent's receive thread runs dry and lets its
        // lock go, so the stop below cannot wait behind a flood.
        sockets_->close();
        stopped_ = start_state_change(pipeline_.get(), GST_STATE_NULL);
        // On a GStreamer thread the pipeline cannot be waited for: a
        // streaming thread cannot stop itself.
        if (t_handler_depth == 0) stopped_->done.wait_until(after(kWebrtcStopLimit), {});
    }

private:
    GRef<GObject> dtls() const {
        std::lock_guard lock(core_->mutex);
        return core_->dtls;
    }

    void play() {
        if (playing_) return;
        change_state(GST_STATE_PLAYING, "Starting the WebRTC pipeline");
        playing_ = true;
    }

    void change_state(GstState state, const char* step) {
        const std::optional<GstStateChangeReturn> result =
            change_state_within(pipeline_.get(), state, after(kWebrtcApplyLimit), stop_);
        if (!result && stop_.stop_requested()) throw std::runtime_error(kCancelledText);
        if (!result) throw std::runtime_error(std::string(step) + " timed out");
        if (*result == GST_STATE_CHANGE_FAILURE) throw std::runtime_error("WebRTC pipeline did not start");
    }

    void set_local(GstWebRTCSessionDescription* description) {
        if (only_remote_) sockets_->set_local_ufrag(ice_ufrag(description->sdp));
        Promise applied;
        g_signal_emit_by_name(webrtc_.get(), "set-local-description", description, applied.get());
        gst_webrtc_session_description_free(description);
        wait_promise(applied, "Applying the local description", kWebrtcApplyLimit, stop_);
        attach_dtls();
        // The agent made its sockets while the local description was applied.
        collect_ice_sockets();
    }

    // Hands our own descriptor of each of the agent's sockets to `sockets_`.
    // Runs once the local description is applied, before it can have gone
    // to anyone: the agent's lock, which this takes, is free then.
    void collect_ice_sockets() {
        if (sockets_->adopted()) return;
        GRef<GObject> transport = find_dtls_transport();
        if (!transport) return;
        sockets_->adopt(own_agent_sockets(webrtc_.get(), transport.get()));
    }

    // The bundled DTLS transport, once webrtcbin has made it.
    GRef<GObject> find_dtls_transport() const {
        GObject* transport = nullptr;
        for (auto& transceiver : transceivers()) {
            GObject* receiver = nullptr;
            g_object_get(transceiver.get(), "receiver", &receiver, nullptr);
            if (!receiver) continue;
            g_object_get(receiver, "transport", &transport, nullptr);
            g_object_unref(receiver);
            if (transport) break;
        }
        if (!transport) {
            GObject* sctp = nullptr;
            g_object_get(webrtc_.get(), "sctp-transport", &sctp, nullptr);
            if (sctp) {
                g_object_get(sctp, "transport", &transport, nullptr);
                g_object_unref(sctp);
            }
        }
        return GRef<GObject>(transport);
    }

    std::vector<GRef<GstWebRTCRTPTransceiver>> transceivers() const {
        GArray* array = nullptr;
        g_signal_emit_by_name(webrtc_.get(), "get-transceivers", &array);
        std::vector<GRef<GstWebRTCRTPTransceiver>> out;
        if (!array) return out;
        for (guint i = 0; i < array->len; ++i) {
            out.push_back(GRef<GstWebRTCRTPTransceiver>::share(g_array_index(array, GstWebRTCRTPTransceiver*, i)));
        }
        g_array_unref(array);
        return out;
    }

    // Finds the bundled DTLS transport once webrtcbin has made it and watches
    // it for the peer's certificate; the raised receive buffer goes on its
    // ICE transport before any packet flows.
    void attach_dtls() {
        if (dtls()) return;
        GRef<GObject> ref = find_dtls_transport();
        if (!ref) return;
        GObject* transport = ref.get();
        GObject* ice = nullptr;
        g_object_get(transport, "transport", &ice, nullptr);
        if (ice) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "receive-buffer-size")) {
                g_object_set(ice, "receive-buffer-size", kReceiveBufferBytes, nullptr);
            }
            g_object_unref(ice);
        }
        // Either may be the first moment the peer's certificate can be read.
        connect_weak(transport, "notify::remote-certificate", G_CALLBACK(on_remote_certificate), core_);
        connect_weak(transport, "notify::state", G_CALLBACK(on_remote_certificate), core_);
        {
            std::lock_guard lock(core_->mutex);
            core_->dtls = ref;
        }
        core_->try_report_connected();
    }

    void prepare_receiver() {
        if (appsink_) return;
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        if (!sink) throw std::runtime_error("GStreamer appsink is not available");
        GstCaps* caps = gst_caps_new_empty_simple("application/x-rtp");
        g_object_set(sink, "caps", caps, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, "max-buffers", 0u,
                     nullptr);
        gst_caps_unref(caps);
        viewer_track_core_ = std::make_shared<TrackCore>();
        viewer_track_core_->connection = core_;
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = track_new_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::weak_ptr<TrackCore>(viewer_track_core_),
                                   &delete_weak_plain<TrackCore>);
        gst_bin_add(GST_BIN(pipeline_.get()), sink);
        gst_element_sync_state_with_parent(sink);
        appsink_ = GRef<GstElement>::share(sink);
        pad_target_ = std::make_shared<PadAddedTarget>();
        pad_target_->appsink = appsink_;
        connect_weak(webrtc_.get(), "pad-added", G_CALLBACK(on_pad_added), pad_target_);
    }

    // webrtcbin adds the receive pad only when the first packet arrives, while
    // the host sends only once both sides are ready: the track is taken from
    // the transceiver made for the offered medium instead.
    void announce_offered_track() {
        if (track_announced_) return;
        GstWebRTCSessionDescription* remote = nullptr;
        g_object_get(webrtc_.get(), "remote-description", &remote, nullptr);
        for (auto& transceiver : transceivers()) {
            guint index = G_MAXUINT;
            gchar* mid = nullptr;
            g_object_get(transceiver.get(), "mlineindex", &index, "mid", &mid, nullptr);
            std::string mid_text = mid ? mid : "";
            g_free(mid);
            std::string media;
            if (remote && index < gst_sdp_message_medias_len(remote->sdp)) {
                const GstSDPMedia* m = gst_sdp_message_get_media(remote->sdp, index);
                if (const gchar* name = gst_sdp_media_get_media(m)) media = name;
                // The transceiver takes its mid only when the answer is set.
                if (mid_text.empty()) {
                    if (const gchar* offered = gst_sdp_media_get_attribute_val(m, "mid")) mid_text = offered;
                }
            }
            if (media == "application") continue;
            track_announced_ = true;
            {
                std::lock_guard lock(core_->mutex);
                core_->tracks.push_back(viewer_track_core_);
            }
            std::shared_ptr<WebrtcVideoTrack> track =
                make_video_track(mid_text, media, nullptr, appsink_.get(), viewer_track_core_);
            core_->emit(&WebrtcTransportHandlers::on_track, std::move(track));
            break;
        }
        if (remote) gst_webrtc_session_description_free(remote);
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<IceSockets> sockets_;
    GRef<GstElement> pipeline_;
    GRef<GstElement> webrtc_;
    GRef<GstElement> appsink_;
    std::shared_ptr<TrackCore> viewer_track_core_;
    std::shared_ptr<PadAddedTarget> pad_target_;
    bool playing_ = false;
    bool track_announced_ = false;
    const std::stop_token stop_;
    const bool only_remote_;
    std::shared_ptr<StateChange> stopped_;  // the stop that `close` began
};

}  // namespace

std::shared_ptr<WebrtcTransport> make_webrtc_transport(WebrtcConfig config) {
    // The passwords are wiped however this ends, a refused configuration included.
    struct WipePasswords {
        WebrtcConfig& config;
        ~WipePasswords() {
            for (auto& turn : config.turn_servers) OPENSSL_cleanse(turn.password.data(), turn.password.size());
        }
    } wipe{config};
    if (config.bind_address.empty()) throw std::invalid_argument("WebRTC bind address is required");
    for (const auto& turn : config.turn_servers) {
        if (turn.host.empty() || turn.port == 0) throw std::invalid_argument("Invalid TURN endpoint");
    }
    ensure_gstreamer();
    return std::make_shared<GstWebrtcTransport>(config);
}

}  // namespace remote::peer
