#include "remote/peer/webrtc_liveness.hpp"

#include <cstring>

namespace remote::peer::gst {
namespace {

bool made_by(GstElement* element, const char* factory_name) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory && std::strcmp(GST_OBJECT_NAME(factory), factory_name) == 0;
}

// Whether a datagram shows its sender past the DTLS handshake: DTLS
// application data (SCTP) or SRTP and SRTCP, told apart by the first byte
// (23, or 128 to 191).
bool past_handshake(GstBuffer* buffer) {
    guint8 first = 0;
    if (!buffer || gst_buffer_extract(buffer, 0, &first, 1) != 1) return false;
    return first == 23 || (first >= 128 && first <= 191);
}

GstPadProbeReturn on_received(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return GST_PAD_PROBE_OK;
    core->last_receive_us.store(g_get_monotonic_time());
    if (!core->peer_past_handshake.load()) {
        GstBuffer* buffer = nullptr;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info); list && gst_buffer_list_length(list)) {
            buffer = gst_buffer_list_get(list, 0);
        }
        if (past_handshake(buffer)) core->peer_past_handshake.store(true);
    }
    return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return;
    if (made_by(element, "rtpsession")) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "rtcp-min-interval")) {
            g_object_set(element, "rtcp-min-interval", static_cast<guint64>(kLivenessRtcpInterval), nullptr);
        }
        std::lock_guard lock(core->mutex);
        core->rtp_sessions.push_back(GRef<GstElement>::share(element));
    } else if (made_by(element, "nicesrc")) {
        GstPad* src = gst_element_get_static_pad(element, "src");
        if (!src) return;
        gst_pad_add_probe(src, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), on_received,
                          new std::weak_ptr<Core>(core), &delete_weak_plain<Core>);
        gst_object_unref(src);
    }
}

gboolean on_tick(GstClock*, GstClockTime, GstClockID, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return TRUE;
    const bool past = core->peer_past_handshake.load();
    const gint64 since_us = past ? core->last_receive_us.load() : core->connected_us.load();
    const GstClockTime limit = past ? kLivenessSilence : kLivenessFirstSilence;
    if (g_get_monotonic_time() - since_us < static_cast<gint64>(GST_TIME_AS_USECONDS(limit))) return TRUE;
    {
        std::lock_guard lock(core->mutex);
        if (core->closed || core->peer_silent || !core->reported_connected) return TRUE;
        core->peer_silent = true;
    }
    core->notify_tracks(false);
    core->emit(&WebrtcTransportHandlers::on_state, WebrtcConnectionState::disconnected);
    return TRUE;
}

// The RTP session's RTCP thread waits for the first RTP packet the session
// sends, and the viewer never sends one. Pausing the session ends that wait
// (the thread gives up waiting when it is stopped); playing it again runs the
// reports at once. Runs on GStreamer's worker; never after `close` began,
// which stops the whole pipeline.
void start_rtcp_reports(GstElement* session, gpointer data) {
    auto core = lock_weak<Core>(data);
    if (!core) return;
    std::lock_guard lock(core->session_state_mutex);
    if (core->is_closed()) return;
    gst_element_set_state(session, GST_STATE_PAUSED);
    gst_element_set_state(session, GST_STATE_PLAYING);
}

}  // namespace

void watch_liveness(GstElement* webrtc, const std::shared_ptr<Core>& core) {
    connect_weak(webrtc, "deep-element-added", G_CALLBACK(on_element_added), core);
}

void start_liveness_check(const std::shared_ptr<Core>& core) {
    const gint64 now_us = g_get_monotonic_time();
    core->connected_us.store(now_us);
    core->last_receive_us.store(now_us);
    GstClock* clock = gst_system_clock_obtain();
    GstClockID tick = gst_clock_new_periodic_id(clock, gst_clock_get_time(clock) + kLivenessTick, kLivenessTick);
    gst_object_unref(clock);
    {
        std::lock_guard lock(core->mutex);
        if (core->closed || core->liveness_tick) {
            gst_clock_id_unref(tick);
            return;
        }
        core->liveness_tick = gst_clock_id_ref(tick);
    }
    gst_clock_id_wait_async(tick, on_tick, new std::weak_ptr<Core>(core), &delete_weak_plain<Core>);
    std::vector<GRef<GstElement>> sessions;
    {
        std::lock_guard lock(core->mutex);
        sessions = core->rtp_sessions;
    }
    for (auto& session : sessions) {
        gst_element_call_async(session.get(), start_rtcp_reports, new std::weak_ptr<Core>(core),
                               &delete_weak_plain<Core>);
    }
    gst_clock_id_unref(tick);
}

void stop_liveness_check(Core& core) {
    GstClockID tick = nullptr;
    {
        std::lock_guard lock(core.mutex);
        tick = std::exchange(core.liveness_tick, nullptr);
        core.rtp_sessions.clear();
    }
    // Waits for a restart of the RTCP reports that is under way.
    { std::lock_guard wait(core.session_state_mutex); }
    if (!tick) return;
    gst_clock_id_unschedule(tick);
    gst_clock_id_unref(tick);
}

}  // namespace remote::peer::gst
