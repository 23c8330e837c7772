// The pipeline under a WebRTC transport: GStreamer's start, the bounded
// waits of the owner's thread, the connection's state as webrtcbin reports
// it, and the plug-ins loaded ahead (webrtc_pipeline.hpp).

#include "remote/peer/webrtc_pipeline.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote/peer/webrtc_liveness.hpp"

namespace remote::peer {
namespace gst {
namespace {

WebrtcConnectionState map_state(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return WebrtcConnectionState::fresh;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return WebrtcConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return WebrtcConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return WebrtcConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return WebrtcConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return WebrtcConnectionState::closed;
    }
    return WebrtcConnectionState::failed;
}

}  // namespace

void ensure_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            std::string text = error ? error->message : "unknown";
            if (error) g_error_free(error);
            throw std::runtime_error("GStreamer initialisation failed: " + text);
        }
    });
}

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::duration limit) {
    return std::chrono::steady_clock::now() + limit;
}

const GstStructure* wait_promise(Promise& promise, const char* step, std::chrono::steady_clock::duration limit,
                                 const std::stop_token& stop) {
    GstPromiseResult result = promise.wait_until(after(limit), stop);
    if (result == GST_PROMISE_RESULT_INTERRUPTED) {
        if (stop.stop_requested()) throw std::runtime_error(kCancelledText);
        throw std::runtime_error(std::string(step) + " timed out");
    }
    if (result != GST_PROMISE_RESULT_REPLIED) {
        throw std::runtime_error(std::string(step) + " did not complete");
    }
    // Only a replied promise has a reply to read.
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply && gst_structure_has_field(reply, "error")) {
        GError* error = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        throw std::runtime_error(std::string(step) + " failed: " + text);
    }
    return reply;
}

namespace {

void run_state_change(GstElement* element, gpointer data) {
    StateChange& change = **static_cast<std::shared_ptr<StateChange>*>(data);
    change.result = gst_element_set_state(element, change.state);
    change.done.finish();
}

void release_state_change(gpointer data) { delete static_cast<std::shared_ptr<StateChange>*>(data); }

}  // namespace

std::shared_ptr<StateChange> start_state_change(GstElement* element, GstState state) {
    auto change = std::make_shared<StateChange>();
    change->state = state;
    gst_element_call_async(element, run_state_change, new std::shared_ptr<StateChange>(change), release_state_change);
    return change;
}

std::optional<GstStateChangeReturn> change_state_within(GstElement* element, GstState state,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const std::stop_token& stop) {
    const std::shared_ptr<StateChange> change = start_state_change(element, state);
    if (!change->done.wait_until(deadline, stop)) return std::nullopt;
    return change->result;
}

void Core::notify_tracks(bool open) {
    std::vector<std::shared_ptr<TrackCore>> live;
    {
        std::lock_guard lock(mutex);
        for (auto& weak : tracks) {
            if (auto track = weak.lock()) live.push_back(std::move(track));
        }
    }
    for (auto& track : live) track->emit(open ? &WebrtcTrackHandlers::on_open : &WebrtcTrackHandlers::on_closed);
}

void Core::try_report_connected() {
    GRef<GObject> transport;
    {
        std::lock_guard lock(mutex);
        if (closed || reported_connected || !webrtc_connected || !dtls) return;
        transport = dtls;
    }
    // The peer's certificate can show up after webrtcbin reports connected;
    // the connection counts as connected only once it can be checked.
    if (!string_property(transport.get(), "remote-certificate")) return;
    {
        std::lock_guard lock(mutex);
        if (closed || reported_connected) return;
        reported_connected = true;
    }
    start_liveness_check(shared_from_this());
    notify_tracks(true);
    emit(&WebrtcTransportHandlers::on_state, WebrtcConnectionState::connected);
}

void Core::on_webrtc_state(GstWebRTCPeerConnectionState state) {
    WebrtcConnectionState mapped = map_state(state);
    {
        std::lock_guard lock(mutex);
        webrtc_state = mapped;
    }
    if (mapped == WebrtcConnectionState::connected) {
        {
            std::lock_guard lock(mutex);
            webrtc_connected = true;
        }
        try_report_connected();
        return;
    }
    bool was_connected = false;
    {
        std::lock_guard lock(mutex);
        was_connected = reported_connected;
        webrtc_connected = false;
    }
    if (mapped == WebrtcConnectionState::closed && was_connected) notify_tracks(false);
    emit(&WebrtcTransportHandlers::on_state, mapped);
}

// ---------------------------------------------------------------------------
// Connection callbacks.

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    core->on_webrtc_state(state);
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return;
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    WebrtcGatheringState mapped = state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? WebrtcGatheringState::complete
                                  : state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? WebrtcGatheringState::gathering
                                                                                      : WebrtcGatheringState::fresh;
    core->emit(&WebrtcTransportHandlers::on_gathering_state, mapped);
}

void on_remote_certificate(GObject*, GParamSpec*, gpointer data) {
    if (auto core = lock_weak<Core>(data)) core->try_report_connected();
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        if (auto core = lock_weak<Core>(data))
            core->emit(&WebrtcTransportHandlers::on_state, WebrtcConnectionState::failed);
    }
    // A dropped message is the handler's to release; a kept one would keep
    // its source element, and so the whole pipeline, alive.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace gst

void load_webrtc_elements() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            gst::ensure_gstreamer();
            // What webrtcbin makes on its way to an offer or answer, but the
            // DTLS decoders, which wait for the certificate.
            for (const char* name :
                 {"webrtcbin", "rtpbin",     "nicesrc",       "nicesink",   "dtlssrtpenc",  "srtpenc",
                  "srtpdec",   "sctpenc",    "sctpdec",       "rtpsession", "rtpssrcdemux", "rtpstorage",
                  "rtpfunnel", "rtprtxsend", "rtprtxreceive", "rtpreddec",  "funnel",       "clocksync",
                  "queue",     "capsfilter", "appsrc",        "appsink"}) {
                if (GstElement* element = gst_element_factory_make(name, nullptr))
                    gst_object_unref(gst_object_ref_sink(element));
            }
        } catch (const std::exception&) {}
    });
}

void prepare_webrtc_transports(const std::function<void()>& beside_key) noexcept {
    try {
        gst::ensure_gstreamer();
        if (beside_key) {
            if (GstPlugin* plugin = gst_plugin_load_by_name("dtls")) gst_object_unref(plugin);
            beside_key();
        }
        // The first DTLS decoder of the process generates the certificate all
        // later ones take.
        if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr))
            gst_object_unref(gst_object_ref_sink(dtls));
    } catch (const std::exception&) {}
}

}  // namespace remote::peer
