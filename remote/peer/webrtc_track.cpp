#include "remote/peer/webrtc_track.hpp"

#include <gst/app/gstappsrc.h>

namespace remote::peer::gst {

GstPadProbeReturn track_upstream_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
        const GstStructure* s = gst_event_get_structure(event);
        if (s && gst_structure_has_name(s, "GstForceKeyUnit")) {
            if (auto core = lock_weak<TrackCore>(data)) core->emit(&WebrtcTrackHandlers::on_keyframe_request);
        }
    }
    return GST_PAD_PROBE_OK;
}

GstFlowReturn track_new_sample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_EOS;
    auto core = lock_weak<TrackCore>(data);
    GstBufferList* list = gst_sample_get_buffer_list(sample);
    auto deliver = [&](GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        core->emit(&WebrtcTrackHandlers::on_rtp, std::move(bytes));
    };
    if (core) {
        if (list) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) deliver(gst_buffer_list_get(list, i));
        } else if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
            deliver(buffer);
        }
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

namespace {

class GstTrack final : public WebrtcVideoTrack {
public:
    // Host: `appsrc` feeds the track. Viewer: `appsink` receives it.
    GstTrack(std::string mid, std::string media, GstElement* appsrc, GstElement* appsink,
             const std::shared_ptr<TrackCore>& core)
        : mid_(std::move(mid)),
          media_(std::move(media)),
          appsrc_(GRef<GstElement>::share(appsrc)),
          appsink_(GRef<GstElement>::share(appsink)),
          core_(core) {}

    std::string mid() const override { return mid_; }
    std::string media() const override { return media_; }
    bool is_open() const override {
        auto connection = core_->connection.lock();
        return connection && connection->connected();
    }
    bool send_rtp(std::span<const std::uint8_t> packet) override {
        if (!appsrc_ || packet.empty() || !is_open()) return false;
        GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        return gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer) == GST_FLOW_OK;
    }
    bool request_keyframe() override {
        if (!appsink_ || !is_open()) return false;
        GstPad* pad = gst_element_get_static_pad(appsink_.get(), "sink");
        if (!pad) return false;
        GstEvent* event = gst_event_new_custom(
            GST_EVENT_CUSTOM_UPSTREAM,
            gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
        gboolean sent = gst_pad_is_linked(pad) ? gst_pad_push_event(pad, event) : (gst_event_unref(event), FALSE);
        gst_object_unref(pad);
        return sent != FALSE;
    }
    void set_handlers(WebrtcTrackHandlers handlers) override {
        std::lock_guard lock(core_->mutex);
        core_->handlers = std::move(handlers);
    }

private:
    std::string mid_;
    std::string media_;
    GRef<GstElement> appsrc_;
    GRef<GstElement> appsink_;
    std::shared_ptr<TrackCore> core_;
};

}  // namespace

std::shared_ptr<WebrtcVideoTrack> make_video_track(std::string mid, std::string media, GstElement* appsrc,
                                                   GstElement* appsink, const std::shared_ptr<TrackCore>& core) {
    return std::make_shared<GstTrack>(std::move(mid), std::move(media), appsrc, appsink, core);
}

}  // namespace remote::peer::gst
