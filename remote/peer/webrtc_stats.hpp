#pragma once
// The statistics of the webrtcbin transport.

#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

// Asks `webrtc` (a webrtcbin) for its statistics and picks the round trip
// time and the selected candidate pair; empty fields when it has none.
WebrtcStats read_webrtc_stats(GstElement* webrtc);

}  // namespace remote::peer::gst
