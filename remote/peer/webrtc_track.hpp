#pragma once
// The video track of the webrtcbin transport: sent through an appsrc on the
// host, received through an appsink on the viewer.

#include <gst/app/gstappsink.h>

#include <string>

#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

// Host: `appsrc` feeds the track. Viewer: `appsink` receives it.
std::shared_ptr<WebrtcVideoTrack> make_video_track(std::string mid, std::string media, GstElement* appsrc,
                                                   GstElement* appsink, const std::shared_ptr<TrackCore>& core);

// Pad probe on the host's payloader source: the peer's key frame requests.
// `data` is a std::weak_ptr<TrackCore>.
GstPadProbeReturn track_upstream_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);

// Appsink callback on the viewer: every received RTP packet. `data` is a
// std::weak_ptr<TrackCore>.
GstFlowReturn track_new_sample(GstAppSink* sink, gpointer data);

}  // namespace remote::peer::gst
