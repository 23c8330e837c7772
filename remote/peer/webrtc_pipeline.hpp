#pragma once
// The pipeline under a WebRTC transport, apart from the negotiation
// (webrtc_transport.cpp): GStreamer's start, the bounded waits of the owner's
// thread on webrtcbin's promises and the pipeline's state changes, and the
// connection's state as webrtcbin and its bus report it. Internal to
// remote/peer.
//
// Nothing the owner's thread waits for is unbounded: a UDP flood at the ICE
// port keeps libnice's receive thread on the agent's lock, and webrtcbin's
// operation thread, which needs that lock to apply a description, then holds
// its own lock too (every property read and signal of webrtcbin waits for
// it). The promises are waited for with deadlines and the stop token, and a
// step that runs out fails the session; closing first tells the ICE sockets
// to take no more datagrams (webrtc_ice_sockets.hpp), so the receive thread
// runs dry, lets the locks go, and the pipeline stops. The state changes run
// on GStreamer's own workers (start_state_change, webrtc_gst.hpp).

#include <chrono>
#include <stop_token>

#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

inline constexpr const char* kCancelledText = "Connection cancelled locally";

// Initialises GStreamer once per process; throws std::runtime_error
// "GStreamer initialisation failed: ..." when it cannot.
void ensure_gstreamer();

std::chrono::steady_clock::time_point after(std::chrono::steady_clock::duration limit);

// Waits for a promise at most `limit` and until a stop request, and gives its
// reply (owned by the promise) or throws with the reply's error.
const GstStructure* wait_promise(Promise& promise, const char* step, std::chrono::steady_clock::duration limit,
                                 const std::stop_token& stop);

// Signal handlers of webrtcbin for its `Core` (a weak reference):
// notify::connection-state, notify::ice-gathering-state, and the DTLS
// transport's notify::remote-certificate and notify::state.
void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data);
void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data);
void on_remote_certificate(GObject*, GParamSpec*, gpointer data);

// The pipeline bus's sync handler for its `Core` (a weak reference): an error
// fails the connection; every message is dropped.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data);

}  // namespace remote::peer::gst
