#pragma once
// The data channels of the webrtcbin transport.

#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

// Wraps one of webrtcbin's data channels, ours or the peer's. Messages that
// arrive before the owner sets its handlers wait (at most 256) and are
// delivered, in order, when it does.
std::shared_ptr<WebrtcDataChannel> wrap_data_channel(GstWebRTCDataChannel* channel,
                                                     const std::shared_ptr<Core>& connection);

}  // namespace remote::peer::gst
