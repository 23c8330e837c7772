#pragma once
// The statistics of the webrtcbin transport.

#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

// Asks `webrtc` (a webrtcbin) for its statistics and picks the round trip
// time and the selected candidate pair; empty fields when it has none, or
// when no answer came before `deadline` or a stop request.
WebrtcStats read_webrtc_stats(GstElement* webrtc, std::chrono::steady_clock::time_point deadline,
                              const std::stop_token& stop);

}  // namespace remote::peer::gst
