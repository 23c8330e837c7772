#pragma once
// Notices a peer that is gone without a word (killed, stalled, cut off).
// Internal to remote/peer.
//
// webrtcbin says nothing when the other process simply vanishes: libnice's
// keep-alives and consent checks take tens of seconds to give up and the
// SCTP heartbeat of this GStreamer cannot be tuned. But a connected peer of
// this build always sends: its RTP session sends RTCP at least every
// `kLivenessRtcpInterval` (set here on both sides, RTCP being plain RTP
// control traffic every peer accepts at any rate), on top of whatever video
// and channel traffic flows. So every packet that reaches the ICE source is
// counted, and a connection that received nothing for `kLivenessSilence`
// is reported disconnected.
//
// Until the peer shows it is past the DTLS handshake too (SCTP over DTLS,
// SRTP or SRTCP arrives), the peer is given `kLivenessFirstSilence` from
// this side's connection instead, whatever else it sends. The two sides
// finish the handshake one after the other; when the last flight to the
// side still in it is lost, that side sends its own flight again only when
// its retransmission timer runs out, which on a lossy link has doubled to 4
// or 8 s, and the answer to it may be lost again. Given up after 3 s, such a
// peer would never connect.

#include "remote/peer/webrtc_gst.hpp"

namespace remote::peer::gst {

inline constexpr GstClockTime kLivenessRtcpInterval = 500 * GST_MSECOND;
inline constexpr GstClockTime kLivenessSilence = 3 * GST_SECOND;
inline constexpr GstClockTime kLivenessFirstSilence = 10 * GST_SECOND;
inline constexpr GstClockTime kLivenessTick = 250 * GST_MSECOND;

// Watches the RTP sessions and ICE sources webrtcbin adds from now on.
// Called once, on the new webrtcbin, before any description is applied.
void watch_liveness(GstElement* webrtc, const std::shared_ptr<Core>& core);

// Starts the silence check; called once the connection is reported connected.
void start_liveness_check(const std::shared_ptr<Core>& core);

// Ends the silence check; called on close, after `closed` is set and before
// the pipeline stops.
void stop_liveness_check(Core& core);

}  // namespace remote::peer::gst
