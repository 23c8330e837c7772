// The session thread's road from its start to "connecting": the role's
// signaling and negotiation, the binding of the session core to both
// descriptions, the device proofs and the objects of the agreed features.

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/p256.hpp"
#include "remote/identity/unattended_access_messages.hpp"
#include "remote/input/xtest_backend.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/quality_format.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "remote/media/annexb_scan.hpp"
#include "remote/media/display_enumeration.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::engine {

namespace {

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

constexpr std::uint32_t kViewerStartBitrate = 4'000'000;
// A LAN viewer's tries at a host that closed the connection without its
// proof, and the pause before the next.
constexpr int kLanViewerTries = 4;
constexpr auto kLanViewerRetryPause = std::chrono::milliseconds(200);

// The host ended the signaling connection: in order, or with a reset (it
// closed with the viewer's bytes unread).
bool host_closed(const std::runtime_error& e) {
    const std::string_view what = e.what();
    const auto failed = [](std::string_view step, int err) {
        return std::string(step) + " failed (errno " + std::to_string(err) + ")";
    };
    return what == lan::kPeerClosedText || what == failed("Receive LAN signaling", ECONNRESET) ||
           what == failed("Send LAN signaling", ECONNRESET) || what == failed("Send LAN signaling", EPIPE);
}

// The height choice of a viewer's video size.
std::uint32_t viewer_preset(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t larger = std::max(width, height);
    if (larger <= 1280) return 720;
    if (larger <= 1920) return 1080;
    return 1440;
}

// The host refuses an answer that changes the session or its video.
void check_answer_parameters(const SignalMessage& offer, const SignalMessage& answer) {
    if (answer.kind != lan::kSignalAnswer || answer.session_id != offer.session_id || answer.width != offer.width ||
        answer.height != offer.height || answer.frame_rate != offer.frame_rate ||
        answer.profile_level_id != offer.profile_level_id) {
        fail(kAnswerChangedText);
    }
}

// A session core bound to both descriptions, and its transcript.
struct BoundCore {
    lan::RcSessionHandle core;
    Bytes32 binding{};
};

BoundCore bind_core(bool host, const SignalMessage& offer, const SignalMessage& answer) {
    BoundCore bound;
    RcSession* raw = nullptr;
    check_core_status(rc_session_create(host ? lan::kRoleHost : lan::kRoleViewer, offer.session_id.data(), &raw),
                      "Create session");
    bound.core.reset(raw);
    const Bytes32 offer_fingerprint = lan::parse_sdp_fingerprint(offer.session_description);
    const Bytes32 answer_fingerprint = lan::parse_sdp_fingerprint(answer.session_description);
    const auto* offer_sdp = reinterpret_cast<const std::uint8_t*>(offer.session_description.data());
    const auto* answer_sdp = reinterpret_cast<const std::uint8_t*>(answer.session_description.data());
    check_core_status(
        rc_session_bind(raw, offer.nonce.data(), answer.nonce.data(), offer_fingerprint.data(),
                        answer_fingerprint.data(), offer.width, offer.height, offer.frame_rate, offer.profile_level_id,
                        offer_sdp, offer.session_description.size(), answer_sdp, answer.session_description.size()),
        "Bind negotiation");
    check_core_status(rc_session_read_transcript(raw, bound.binding.data()), "Read authenticated transcript");
    return bound;
}

// What the side named by `signer_is_host` signs as its device proof.
identity::Digest proof_digest(bool signer_is_host, const Bytes32& binding, const SignalMessage& offer,
                              const SignalMessage& answer) {
    return identity::authentication_digest(signer_is_host, binding, offer.public_key, answer.public_key);
}

std::string profile_level_text(std::uint32_t profile_level) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", profile_level & 0xFFFFFF);
    return text;
}

}  // namespace

void check_encoder_sequence_header(std::span<const std::uint8_t> sequence_header) {
    const media::AnnexBInfo info = media::scan_annexb(sequence_header);
    if (!info.has_sps || !info.profile_level) fail(kNoSpsText);
    const std::uint32_t profile = *info.profile_level >> 16;
    const std::uint32_t constraints = (*info.profile_level >> 8) & 0xFF;
    const std::uint32_t level = *info.profile_level & 0xFF;
    if (profile != 66 || (constraints != 0x40 && constraints != 0xC0)) fail(kNotBaselineText);
    if (level > 52) fail(kLevelTooHighText);
}

void SessionEngine::Impl::set_up(SessionRun& run) {
    if (run.options.host) {
        host_signaling(run);
    } else {
        viewer_signaling(run);
    }
    SessionStatus& s = run.status;
    if (run.options.wan) {
        const identity::PublicKey& peer_key = run.options.host ? run.answer.public_key : run.offer.public_key;
        if (peer_key != run.options.wan_peer_key) fail(kWanPeerKeyMismatchText);
    }
    s.video_width = run.video.width;
    s.video_height = run.video.height;
    s.video_fps = run.video.fps;
    s.video_preset = run.options.host ? run.options.width * 9 / 16 : viewer_preset(run.video.width, run.video.height);

    const std::string& offer_sdp = run.offer.session_description;
    const std::string& answer_sdp = run.answer.session_description;
    run.capabilities = agree_capabilities(offer_sdp, answer_sdp, run.offer.profile_level_id);
    s.quality_available = run.capabilities.quality;
    s.adaptive_available = run.capabilities.adaptive;
    s.monitors_available = run.capabilities.monitors;

    bind_session(run);
    exchange_proofs(run);

    // Features agreed after the device proof, and the objects of sound,
    // cursor, clipboard and the network budget.
    s.clipboard_available = run.capabilities.clipboard;
    s.host_restore_available = run.capabilities.host_restore;
    s.audio_available = run.capabilities.audio;
    s.audio_codec = run.capabilities.audio_opus ? "Opus" : "PCM";
    s.system_keys_available = run.capabilities.system_keys;
    s.user_actions_available = run.capabilities.user_actions;
    s.cursor_available = run.capabilities.cursor;
    set_up_features(run, platform);

    s.peer_identity = identity::device_code(s.peer_public_key);
    s.request_id = hex_upper_grouped(run.offer.session_id, false);
    run.signaling.reset();

    if (run.options.host) {
        run.host_input = std::make_shared<input::HostInput>(std::make_unique<input::XTestBackend>(platform.x_display));
        run.sync.host_input = run.host_input;
        std::lock_guard lock(mutex);
        host_input = run.host_input;
    }
    set_up_control(run, platform);

    s.phase = phase::kConnecting;
    s.detail = kConnectingDetail;
    publish_status(s);
    run.transport_start = run.options.wan ? platform.clock() : run.lan_chosen_at.value_or(platform.clock());

    run.capture_interval = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(run.video.fps, 1));
    s.adaptive_bitrate = run.video.bitrate;
    s.adaptive_fps = run.video.fps;
    create_quality_negotiator(run);
}

std::unique_ptr<LanViewerCandidates> SessionEngine::Impl::listen_for_viewer(SessionRun& run) {
    if (!lan_records) lan_records = std::make_shared<lan::LanRecords>();
    lan_records->set_known(run.options.known_peer_keys);
    // The pool of a session that failed before its transport was verified,
    // with whoever connected meanwhile.
    std::unique_ptr<LanViewerCandidates> viewers;
    if (held_pool && held_bind_address == run.options.bind_address && held_port == run.options.port)
        viewers = std::move(held_pool);
    held_pool.reset();
    if (!viewers) {
        const std::size_t given = platform.lan_pool_places ? platform.lan_pool_places() : 0;
        viewers =
            std::make_unique<LanViewerCandidates>(lan::listen_lan_signaling(run.options.bind_address, run.options.port),
                                                  given != 0 ? given : lan::lan_connection_room(),
                                                  lan::SignalingClock{}, lan::kLanLargeDescriptions, lan_records);
    }
    run.status.phase = phase::kListening;
    run.status.detail = kListeningDetail;
    publish_status(run.status);
    // Nothing is offered yet: the step only takes connections.
    const lan::LanAnswerCheck none = [](const SignalMessage&) { return std::optional<lan::LanProofExchange>{}; };
    while (viewers->pending() == 0) viewers->step(none, run.stop);
    return viewers;
}

void SessionEngine::Impl::await_viewer_answer(SessionRun& run, LanViewerCandidates& viewers) {
    const SignalMessage& offer = run.offer;
    // Every connection gets the same offer, so the offer and its session id
    // are no secret: an answer counts only once its sender's device proof
    // has verified and the pool chose it (a key this host has verified
    // before first; see LanViewerCandidates). Until then it enters neither the session core nor the
    // peer connection, and the listener and the other connections stay, so
    // a sender whose answer, binding or proof fails is only closed. After
    // the choice the pool goes on with the session (SessionRun::lan_pool).
    viewers.set_offer(lan::encode_lan_description(offer));
    // A fault of the answer only refuses it; signing is the host's own work,
    // and its failure ends the session.
    run.lan_check = [&run, this](const SignalMessage& answer) -> std::optional<lan::LanProofExchange> {
        const SignalMessage& offer = run.offer;
        Bytes32 binding{};
        try {
            check_answer_parameters(offer, answer);
            run.peer->check_answer(answer.session_description);
            binding = bind_core(true, offer, answer).binding;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        lan::LanProofExchange exchange;
        exchange.own = run.options.identity->sign(proof_digest(true, binding, offer, answer));
        if (platform.outgoing_proof) platform.outgoing_proof(exchange.own);
        // A made-up key that is no point of the curve verifies nothing.
        exchange.verifies = [key = answer.public_key, expected = proof_digest(false, binding, offer, answer)](
                                const identity::Signature& theirs) {
            return identity::verify_signature(key, expected, theirs);
        };
        return exchange;
    };
    for (;;) {
        if (std::optional<lan::LanAnswer> chosen = viewers.step(run.lan_check, run.stop)) {
            run.signaling = std::move(chosen->connection);
            run.answer = std::move(chosen->answer);
            run.lan_viewer_proof = chosen->proof;
            run.lan_viewer_address = chosen->address;
            run.status.phase = phase::kSignaling;
            publish_status(run.status);
            return;
        }
        // Back to "listening" while no connection is left to answer.
        const std::string_view current = viewers.pending() == 0 ? phase::kListening : phase::kSignaling;
        if (run.status.phase != current) {
            run.status.phase = current;
            publish_status(run.status);
        }
    }
}

void SessionEngine::Impl::open_host_media(SessionRun& run) {
    SessionStatus& s = run.status;
    media::X11MonitorSource monitors(platform.x_display);
    run.displays = media::enumerate_displays(monitors);
    s.monitors.clear();
    for (std::size_t i = 0; i < run.displays.size(); ++i) {
        const auto& d = run.displays[i];
        s.monitors.push_back({static_cast<std::uint32_t>(i),
                              static_cast<std::uint32_t>(d.rectangle.right - d.rectangle.left),
                              static_cast<std::uint32_t>(d.rectangle.bottom - d.rectangle.top), d.hz});
    }
    media::DisplayOutput output;
    try {
        output = media::find_display_output(u"", platform.x_display);
    } catch (const std::exception&) {
        fail(kCaptureRateText);
    }
    s.source_max_fps = media::refresh_rate_class(output.monitor.refresh_hz);
    run.host_gpu = std::make_unique<media::GpuDevice>(media::display_device_options(output));

    const QualityFormat format = lan::compute_quality_format(static_cast<std::uint32_t>(run.host_gpu->width()),
                                                             static_cast<std::uint32_t>(run.host_gpu->height()),
                                                             run.options.width * 9 / 16, run.options.fps);
    run.encoder = std::make_unique<media::HardwareH264Encoder>(
        *run.host_gpu, format.width, format.height, run.options.fps, format.bitrate, platform.encoder_backend);
    run.video = run.encoder->format();
    check_encoder_sequence_header(run.video.sequence_header);
}

void SessionEngine::Impl::host_signaling(SessionRun& run) {
    SessionStatus& s = run.status;
    std::unique_ptr<LanViewerCandidates> viewers;
    if (!run.options.wan) viewers = listen_for_viewer(run);
    s.peer_connected = true;
    s.phase = phase::kSignaling;
    publish_status(s);
    open_host_media(run);

    const media::AnnexBInfo info = media::scan_annexb(run.video.sequence_header);
    bool fast_display = false;
    for (const auto& d : run.displays) fast_display = fast_display || d.hz > 60;
    SignalMessage& offer = run.offer;
    offer.kind = lan::kSignalOffer;
    offer.session_id = random_32_bytes();
    offer.nonce = random_32_bytes();
    offer.width = run.video.width;
    offer.height = run.video.height;
    offer.frame_rate = run.video.fps;
    offer.profile_level_id = (*info.profile_level & 0xFFFF00) | (fast_display ? 52 : 51);
    offer.public_key = run.options.identity->public_key();
    create_peer(run, offer);
    run.peer->start_offer();
    offer.session_description = wait_local_description(run) + host_capability_lines(s.source_max_fps);
    if (viewers) {
        if (platform.outgoing_description) platform.outgoing_description(offer);
        await_viewer_answer(run, *viewers);
        run.lan_chosen_at = platform.clock();
        viewers->hold_choices();
        run.lan_pool = std::move(viewers);
    } else {
        send_description(run, offer);
        run.answer = receive_description(run);
        check_answer_parameters(offer, run.answer);
    }
    if (run.options.wan) return run.peer->accept_answer(run.answer.session_description);
    try {
        run.peer->accept_answer(run.answer.session_description);
    } catch (const std::runtime_error&) {
        run.lan_answer_refused = !run.stop.stop_requested();
        throw;
    }
}

void SessionEngine::Impl::viewer_signaling(SessionRun& run) {
    SessionStatus& s = run.status;
    SessionOptions& o = run.options;
    if (o.discover) {
        s.phase = phase::kDiscovering;
        s.detail = kDiscoveringDetail;
        publish_status(s);
        const lan::DiscoveredHost found =
            lan::discover_host(o.lan_interface, o.target_code, o.discovery_port, run.stop);
        o.peer_address = found.address;
        o.port = found.port;
        o.target_code = found.device_code;
    }
    if (o.wan) return viewer_answer(run);
    // A LAN host closes the connection without its proof when it chose
    // another device, or gave way to one it knows; the viewer connects again
    // for its next offer, a few times.
    for (int attempt = 1;; ++attempt) {
        run.signaling = lan::connect_lan_host(o.bind_address, o.peer_address, o.port, run.stop);
        try {
            viewer_answer(run);
            const Bytes32 binding = bind_core(false, run.offer, run.answer).binding;
            identity::Signature proof = o.identity->sign(proof_digest(false, binding, run.offer, run.answer));
            if (platform.outgoing_proof) platform.outgoing_proof(proof);
            lan::write_lan_proof(run.signaling, proof, run.stop);
            run.lan_host_proof = lan::read_lan_proof(run.signaling, run.stop);
            return;
        } catch (const std::runtime_error& e) {
            if (!host_closed(e) || attempt >= kLanViewerTries || run.stop.stop_requested()) throw;
        }
        run.signaling.reset();
        if (run.peer) run.peer->close();
        run.peer_link.peer = nullptr;
        run.peer.reset();
        // What the closed peer reported (its transport failing while the host
        // set up another device's session, say) belongs to the last try.
        {
            std::lock_guard lock(run.inbox->mutex);
            run.inbox->local_description.reset();
            run.inbox->events.clear();
            run.inbox->error.clear();
        }
        run.inbox->transport_progress = false;
        for (int slice = 0; slice < 4 && !run.stop.stop_requested(); ++slice)
            std::this_thread::sleep_for(kLanViewerRetryPause / 4);
    }
}

void SessionEngine::Impl::viewer_answer(SessionRun& run) {
    SessionStatus& s = run.status;
    SessionOptions& o = run.options;
    run.offer = receive_description(run);
    const SignalMessage& offer = run.offer;
    s.source_max_fps = lan::parse_source_fps_attribute(offer.session_description);
    if (offer.kind != lan::kSignalOffer) fail(kExpectedOfferText);
    if ((!o.wan && !identity::code_matches(offer.public_key, o.target_code)) ||
        (o.has_saved_peer_key && offer.public_key != o.saved_peer_key)) {
        fail(kPeerCodeMismatchText);
    }
    SignalMessage& answer = run.answer;
    answer = offer;
    answer.kind = lan::kSignalAnswer;
    answer.nonce = random_32_bytes();
    answer.session_description.clear();
    answer.public_key = o.identity->public_key();
    create_peer(run, offer);
    run.peer->accept_offer(offer.session_description);
    answer.session_description = wait_local_description(run) + viewer_capability_lines(offer.session_description);
    send_description(run, answer);
    run.video = {offer.width, offer.height, offer.frame_rate, kViewerStartBitrate, {}};
}

void SessionEngine::Impl::create_peer(SessionRun& run, const SignalMessage& offer) {
    peer::PeerOptions options;
    options.role = run.options.host ? peer::kPeerRoleHost : peer::kPeerRoleViewer;
    options.bind_address = run.options.bind_address;
    options.profile_level_id = profile_level_text(offer.profile_level_id);
    options.width = offer.width;
    options.height = offer.height;
    options.fps = offer.frame_rate;
    options.allow_public_candidates = static_cast<bool>(run.options.wan);
    options.relays = run.options.relays;
    options.relay_only = false;
    options.stop = run.stop;
    run.peer = std::make_unique<peer::Peer>(std::move(options), run.peer_callbacks, platform.peer);
    run.peer_link.peer = run.peer.get();
}

SignalMessage SessionEngine::Impl::receive_description(SessionRun& run) {
    if (run.options.wan) return run.options.wan->receive_description(run.stop);
    return lan::read_lan_description(run.signaling, run.stop);
}

void SessionEngine::Impl::send_description(SessionRun& run, SignalMessage& message) {
    if (platform.outgoing_description) platform.outgoing_description(message);
    if (run.options.wan) {
        run.options.wan->send_description(message);
    } else {
        lan::write_lan_description(run.signaling, message, run.stop);
    }
}

std::string SessionEngine::Impl::wait_local_description(SessionRun& run) {
    return remote::engine::wait_local_description(*run.inbox, run.stop, platform.clock);
}

void SessionEngine::Impl::bind_session(SessionRun& run) {
    BoundCore bound = bind_core(run.options.host, run.offer, run.answer);
    run.sync.core = std::move(bound.core);
    run.sync.binding = bound.binding;
    run.sync.peer = &run.peer_link;
    run.sync.video_format = run.video;
}

void SessionEngine::Impl::exchange_proofs(SessionRun& run) {
    const bool host = run.options.host;
    const SignalMessage& offer = run.offer;
    const SignalMessage& answer = run.answer;
    identity::Signature theirs{};
    if (run.lan_viewer_proof) {
        theirs = *run.lan_viewer_proof;  // exchanged while the viewer's answer was vetted
    } else if (run.lan_host_proof) {
        theirs = *run.lan_host_proof;  // exchanged before the host took the answer
    } else {
        identity::Signature proof = run.options.identity->sign(proof_digest(host, run.sync.binding, offer, answer));
        if (platform.outgoing_proof) platform.outgoing_proof(proof);
        if (run.options.wan) {
            run.options.wan->send_proof(proof);
            theirs = run.options.wan->receive_proof(run.stop);
        } else {
            lan::write_lan_proof(run.signaling, proof, run.stop);
            theirs = lan::read_lan_proof(run.signaling, run.stop);
        }
    }
    const identity::PublicKey& peer_key = host ? answer.public_key : offer.public_key;
    run.status.peer_public_key = peer_key;
    const identity::Digest expected = proof_digest(!host, run.sync.binding, offer, answer);
    if (!identity::verify_signature(peer_key, expected, theirs)) fail(kSignatureFailedText);
    run.status.device_signature_verified = true;
}

}  // namespace remote::engine
