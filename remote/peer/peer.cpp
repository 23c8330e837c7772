#include "remote/peer/peer.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "remote/peer/frame_budget.hpp"
#include "remote/peer/h264_rtp_packetizer.hpp"

namespace remote::peer {
namespace {

constexpr std::uint32_t kEpochGapTicks = 3000;  // 1/30 s at 90 kHz
constexpr std::uint32_t kMaxRttMs = 60000;

bool relay_host_valid(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string candidate_type_name(const std::string& type) {
    if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
    return "unknown";
}

}  // namespace

class Peer::State : public std::enable_shared_from_this<Peer::State> {
public:
    State(PeerOptions o, PeerCallbacks c, PeerPlatform p)
        : options(std::move(o)), callbacks(std::move(c)), platform(std::move(p)) {}

    ~State() {
        for (auto& relay : options.relays) OPENSSL_cleanse(relay.password.data(), relay.password.size());
    }

    PeerOptions options;
    PeerCallbacks callbacks;
    PeerPlatform platform;

    std::mutex mutex;
    std::shared_ptr<WebrtcTransport> connection;
    std::shared_ptr<WebrtcDataChannel> control;
    std::shared_ptr<WebrtcDataChannel> audio;
    std::shared_ptr<WebrtcVideoTrack> track;
    std::shared_ptr<CompleteH264> assembler;
    std::optional<Bytes32> negotiated_fingerprint;
    bool offer_started = false;
    bool remote_applied = false;
    bool local_sent = false;
    bool opened = false;
    bool closed = false;
    std::atomic<bool> video_accepted{false};
    std::optional<std::int64_t> epoch_origin;
    std::uint32_t epoch_base = 0;
    std::uint32_t last_rtp_timestamp = 0;           // session thread only
    std::unique_ptr<H264RtpPacketizer> packetizer;  // host, session thread only

    bool is_host() const { return options.role == kPeerRoleHost; }
    bool is_viewer() const { return options.role == kPeerRoleViewer; }

    void initialize();
    DescriptionContract contract() const;
    Bytes32 validate_remote_description(std::string_view sdp, bool is_offer);
    void deliver_local_description();
    void check_ready();
    void fail(const std::string& text);
    void transport_closed();
    void bind_channel(const std::shared_ptr<WebrtcDataChannel>& channel);
    void bind_audio(const std::shared_ptr<WebrtcDataChannel>& channel);
    void bind_track(const std::shared_ptr<WebrtcVideoTrack>& track);
    void on_control_message(std::vector<std::uint8_t> bytes);
    void on_audio_message(std::vector<std::uint8_t> bytes);
    void on_frame(const MediaMessage& frame);

    // Copies a callback out while the connection is not closed.
    template <class F>
    F take_callback(F PeerCallbacks::*member) {
        std::lock_guard lock(mutex);
        if (closed) return F();
        return callbacks.*member;
    }

    // A handler that runs `fn` on the State while it still exists.
    template <class Fn>
    auto weak_handler(Fn fn) {
        return [weak = weak_from_this(), fn = std::move(fn)](auto&&... args) {
            if (auto self = weak.lock()) fn(*self, std::forward<decltype(args)>(args)...);
        };
    }

private:
    void end(bool failed, const std::string& text);
};

void Peer::State::initialize() {
    if (options.relays.size() > 2 || (!options.relays.empty() && !options.allow_public_candidates) ||
        (options.relay_only && options.relays.empty())) {
        throw std::invalid_argument("Invalid relay configuration");
    }
    WebrtcConfig config;
    // Reserved so that no growth leaves a copy of a password behind in freed memory.
    config.turn_servers.reserve(options.relays.size());
    for (const auto& relay : options.relays) {
        if (!relay_host_valid(relay.host) || relay.port == 0 || relay.username.empty() || relay.username.size() > 128 ||
            relay.password.empty() || relay.password.size() > 128) {
            for (auto& server : config.turn_servers) OPENSSL_cleanse(server.password.data(), server.password.size());
            throw std::invalid_argument("Invalid TURN endpoint");
        }
        config.turn_servers.push_back({relay.host, relay.port, relay.username, relay.password});
    }
    if (options.allow_public_candidates) config.stun_server = platform.public_stun_server;
    config.bind_address = options.bind_address;
    config.relay_only = options.relay_only;
    // A LAN peer sends from its one host candidate and nowhere else.
    config.only_remote_candidates = !options.allow_public_candidates;
    config.stop = options.stop;
    connection = platform.make_transport(std::move(config));
    if (!connection) throw std::runtime_error("WebRTC transport was not made");

    WebrtcTransportHandlers handlers;
    handlers.on_gathering_state = weak_handler([](State& s, WebrtcGatheringState state) {
        if (state == WebrtcGatheringState::complete) s.deliver_local_description();
    });
    handlers.on_state = weak_handler([](State& s, WebrtcConnectionState state) {
        switch (state) {
        case WebrtcConnectionState::connected: s.check_ready(); break;
        case WebrtcConnectionState::failed: s.fail(kWebrtcFailedText); break;
        case WebrtcConnectionState::disconnected:
        case WebrtcConnectionState::closed: s.transport_closed(); break;
        default: break;
        }
    });
    handlers.on_path_found = weak_handler([](State& s) {
        if (auto callback = s.take_callback(&PeerCallbacks::on_path_found)) callback();
    });
    handlers.on_data_channel = weak_handler([](State& s, std::shared_ptr<WebrtcDataChannel> channel) {
        try {
            s.bind_channel(channel);
        } catch (const std::exception& e) {
            s.fail(e.what());
        }
    });
    handlers.on_track = weak_handler([](State& s, std::shared_ptr<WebrtcVideoTrack> track) {
        try {
            s.bind_track(track);
        } catch (const std::exception& e) {
            s.fail(e.what());
        }
    });
    connection->set_handlers(std::move(handlers));
}

DescriptionContract Peer::State::contract() const {
    DescriptionContract contract;
    contract.allow_public_candidates = options.allow_public_candidates;
    contract.relays_configured = !options.relays.empty();
    contract.profile_level_id = options.profile_level_id;
    return contract;
}

Bytes32 Peer::State::validate_remote_description(std::string_view sdp, bool is_offer) {
    const Bytes32 fingerprint = remote::peer::validate_remote_description(sdp, is_offer, contract());
    std::lock_guard lock(mutex);
    if (closed || remote_applied) throw std::logic_error("Renegotiation is not supported");
    remote_applied = true;
    negotiated_fingerprint = fingerprint;
    return fingerprint;
}

void Peer::State::deliver_local_description() {
    std::function<void(std::string)> callback;
    std::shared_ptr<WebrtcTransport> transport;
    {
        std::lock_guard lock(mutex);
        if (closed || local_sent) return;
        local_sent = true;
        callback = callbacks.on_local_description;
        transport = connection;
    }
    std::optional<std::string> sdp = transport->local_description();
    if (!sdp) {
        fail("ICE gathering completed without a local SDP");
    } else if (sdp->size() > kMaxSdpBytes) {
        fail("Local SDP exceeds 128 KiB");
    } else if (callback) {
        callback(std::move(*sdp));
    }
}

void Peer::State::check_ready() {
    std::shared_ptr<WebrtcTransport> transport;
    std::shared_ptr<WebrtcDataChannel> channel;
    std::shared_ptr<WebrtcVideoTrack> video;
    Bytes32 negotiated{};
    {
        std::lock_guard lock(mutex);
        if (closed || opened || !negotiated_fingerprint || !control || !track) return;
        transport = connection;
        channel = control;
        video = track;
        negotiated = *negotiated_fingerprint;
    }
    // The transport is asked without our lock held: its calls may wait for
    // webrtcbin's own lock, under which webrtcbin may be calling us.
    if (transport->state() != WebrtcConnectionState::connected || !channel->is_open() || !video->is_open()) return;
    const std::optional<WebrtcFingerprint> met = transport->remote_fingerprint();
    Bytes32 actual{};
    std::optional<std::string> failure;
    try {
        actual = met ? parse_sha256_fingerprint(met->algorithm, met->value)
                     : parse_sha256_fingerprint(std::string_view(), std::string_view());
        if (actual != negotiated) failure = kCertificateMismatchText;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        fail(*failure);
        return;
    }
    std::function<void(Bytes32)> callback;
    {
        std::lock_guard lock(mutex);
        if (closed || opened) return;
        opened = true;
        callback = callbacks.on_opened;
    }
    if (callback) callback(actual);
}

void Peer::State::end(bool failed, const std::string& text) {
    std::function<void(std::string)> error_callback;
    std::function<void()> closed_callback;
    std::shared_ptr<WebrtcTransport> transport;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        video_accepted.store(false);
        if (failed) {
            error_callback = callbacks.on_error;
        } else {
            closed_callback = callbacks.on_closed;
        }
        transport = connection;
    }
    if (transport) transport->close();
    if (error_callback) error_callback(text);
    if (closed_callback) closed_callback();
}

void Peer::State::fail(const std::string& text) { end(true, text); }

void Peer::State::transport_closed() { end(false, std::string()); }

void Peer::State::bind_channel(const std::shared_ptr<WebrtcDataChannel>& channel) {
    if (channel->label() == kAudioChannelLabel) {
        bind_audio(channel);
        return;
    }
    const WebrtcReliability reliability = channel->reliability();
    if (channel->label() != kControlChannelLabel || channel->protocol() != kControlChannelLabel ||
        !reliability.ordered || reliability.max_retransmits || reliability.max_packet_lifetime_ms) {
        fail("Unexpected control DataChannel contract");
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        if (control) throw std::runtime_error("A second control DataChannel is not allowed");
        control = channel;
    }
    WebrtcChannelHandlers handlers;
    handlers.on_open = weak_handler([](State& s) { s.check_ready(); });
    handlers.on_closed = weak_handler([](State& s) { s.transport_closed(); });
    handlers.on_error = weak_handler([](State& s, std::string text) { s.fail(text); });
    handlers.on_binary =
        weak_handler([](State& s, std::vector<std::uint8_t> bytes) { s.on_control_message(std::move(bytes)); });
    handlers.on_text = weak_handler([](State& s, std::string) { s.fail("Text control messages are not supported"); });
    channel->set_handlers(std::move(handlers));
    check_ready();
}

void Peer::State::bind_audio(const std::shared_ptr<WebrtcDataChannel>& channel) {
    const WebrtcReliability reliability = channel->reliability();
    if (channel->protocol() != kAudioChannelLabel || reliability.ordered ||
        reliability.max_retransmits != std::optional<std::uint32_t>(0) || reliability.max_packet_lifetime_ms) {
        throw std::runtime_error("Unexpected system audio channel contract");
    }
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        if (audio) throw std::runtime_error("Duplicate audio channel");
        audio = channel;
    }
    WebrtcChannelHandlers handlers;
    handlers.on_binary =
        weak_handler([](State& s, std::vector<std::uint8_t> bytes) { s.on_audio_message(std::move(bytes)); });
    handlers.on_text = [](std::string) {};
    channel->set_handlers(std::move(handlers));
}

void Peer::State::bind_track(const std::shared_ptr<WebrtcVideoTrack>& new_track) {
    if (new_track->mid() != kVideoMid || new_track->media() != "video") {
        fail("Unexpected media track");
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        if (track) throw std::runtime_error("A second media track is not allowed");
        track = new_track;
    }
    WebrtcTrackHandlers handlers;
    handlers.on_open = weak_handler([](State& s) { s.check_ready(); });
    handlers.on_closed = weak_handler([](State& s) { s.transport_closed(); });
    handlers.on_error = weak_handler([](State& s, std::string text) { s.fail(text); });
    if (is_viewer()) {
        std::weak_ptr<State> weak = weak_from_this();
        auto budget = std::make_shared<FrameBudget>(
            [weak] {
                auto self = weak.lock();
                return self && self->video_accepted.load();
            },
            [weak](const std::string& text) {
                if (auto self = weak.lock()) self->fail(text);
            });
        auto frames = std::make_shared<CompleteH264>(CompleteH264::kDefaultWindowMs, platform.clock);
        {
            std::lock_guard lock(mutex);
            assembler = frames;
        }
        // Packets pass the budget, then the assembler; the frames it leaves
        // go to the frame handler. The transport calls this for one packet
        // at a time.
        handlers.on_rtp = [weak, budget, frames](std::vector<std::uint8_t> packet) {
            if (weak.expired()) return;
            MessageList messages;
            messages.push_back(MediaMessage::rtp(std::move(packet)));
            budget->incoming(messages);
            frames->incoming(messages);
            auto self = weak.lock();
            if (!self) return;
            for (const MediaMessage& message : messages) {
                if (message.kind == MessageKind::frame) self->on_frame(message);
            }
        };
    } else {
        handlers.on_keyframe_request = weak_handler([](State& s) {
            if (auto callback = s.take_callback(&PeerCallbacks::on_keyframe_request)) callback();
        });
    }
    new_track->set_handlers(std::move(handlers));
    check_ready();
}

void Peer::State::on_control_message(std::vector<std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaxControlMessageBytes) {
        fail("Control message length is outside the contract");
        return;
    }
    if (auto callback = take_callback(&PeerCallbacks::on_control)) callback(std::move(bytes));
}

void Peer::State::on_audio_message(std::vector<std::uint8_t> bytes) {
    if (!is_viewer() || bytes.size() < kMinAudioPacketBytes || bytes.size() > kMaxAudioPacketBytes) return;
    if (auto callback = take_callback(&PeerCallbacks::on_audio)) callback(std::move(bytes));
}

void Peer::State::on_frame(const MediaMessage& frame) {
    if (!video_accepted.load()) return;
    if (frame.size() > kMaxVideoFrameBytes || frame.payload_type != kH264PayloadType) {
        fail("Received video frame is outside the negotiated contract: bytes=" + std::to_string(frame.size()) +
             ", payload=" + std::to_string(frame.payload_type));
        return;
    }
    auto callback = take_callback(&PeerCallbacks::on_video);
    if (!callback) return;
    ReceivedVideo video;
    if (frame.bytes) video.bytes = *frame.bytes;
    video.rtp_timestamp = frame.rtp_timestamp;
    video.arrived = std::chrono::steady_clock::now();
    callback(std::move(video));
}

// ---------------------------------------------------------------------------

Peer::Peer(PeerOptions options, PeerCallbacks callbacks, PeerPlatform platform) {
    auto size_ok = [](std::uint32_t v) { return v >= 2 && v <= 2560 && v % 2 == 0; };
    if (options.bind_address.empty() || options.profile_level_id.size() != 6 || !size_ok(options.width) ||
        !size_ok(options.height) || (options.fps != 30 && options.fps != 60)) {
        for (auto& relay : options.relays) OPENSSL_cleanse(relay.password.data(), relay.password.size());
        throw std::invalid_argument("Unsupported LAN media options");
    }
    state_ = std::make_shared<State>(std::move(options), std::move(callbacks), std::move(platform));
    state_->initialize();
}

Peer::~Peer() {
    close();
    state_.reset();
}

void Peer::start_offer() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || s.offer_started || !s.is_host()) throw std::logic_error("Only a new host can create an offer");
        s.offer_started = true;
    }
    const Bytes32 random = remote::random_32_bytes();
    const std::uint32_t ssrc = (std::uint32_t{random[0]} << 24) | (std::uint32_t{random[1]} << 16) |
                               (std::uint32_t{random[2]} << 8) | random[3];
    const auto first_sequence = static_cast<std::uint16_t>((random[4] << 8) | random[5]);
    WebrtcVideoInit init;
    init.mid = kVideoMid;
    init.payload_type = kH264PayloadType;
    init.ssrc = ssrc;
    init.profile_level_id = s.options.profile_level_id;
    std::shared_ptr<WebrtcVideoTrack> track = s.connection->add_video_track(init);
    s.packetizer = std::make_unique<H264RtpPacketizer>(ssrc, first_sequence);
    s.bind_track(track);
    WebrtcChannelInit control_init;
    control_init.protocol = kControlChannelLabel;
    s.bind_channel(s.connection->create_data_channel(kControlChannelLabel, control_init));
    s.connection->set_local_offer();
}

void Peer::accept_answer(std::string_view sdp) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || !s.offer_started || !s.is_host()) {
            throw std::logic_error("Only an offering host can accept an answer");
        }
    }
    s.validate_remote_description(sdp, false);
    s.connection->set_remote_description(sdp, WebrtcSdpType::answer);
    // Readiness must not hang on the order in which the transport's events
    // and the negotiated fingerprint arrive.
    s.check_ready();
}

void Peer::check_answer(std::string_view sdp) const {
    remote::peer::validate_remote_description(sdp, false, state_->contract());
}

void Peer::accept_offer(std::string_view sdp) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || s.offer_started || !s.is_viewer()) {
            throw std::logic_error("Only a new viewer can accept an offer");
        }
        s.offer_started = true;
    }
    s.validate_remote_description(sdp, true);
    s.connection->set_remote_description(sdp, WebrtcSdpType::offer);
    s.connection->set_local_answer();
    s.check_ready();
}

void Peer::close() {
    if (!state_) return;
    State& s = *state_;
    std::shared_ptr<WebrtcTransport> transport;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed) return;
        s.closed = true;
        s.video_accepted.store(false);
        transport = s.connection;
    }
    if (transport) transport->close();
}

std::uint32_t Peer::rtt() {
    std::shared_ptr<WebrtcTransport> transport;
    {
        std::lock_guard lock(state_->mutex);
        transport = state_->connection;
    }
    const std::optional<double> ms = transport->stats().rtt_ms;
    if (!ms || !(*ms > 0)) return 0;
    if (*ms >= kMaxRttMs) return kMaxRttMs;
    return static_cast<std::uint32_t>(*ms);
}

std::string Peer::selected_path() {
    std::shared_ptr<WebrtcTransport> transport;
    {
        std::lock_guard lock(state_->mutex);
        transport = state_->connection;
    }
    const WebrtcStats stats = transport->stats();
    if (!stats.local || !stats.remote) return "not-selected";
    return candidate_type_name(stats.local->type) + " -> " + candidate_type_name(stats.remote->type) +
           "; remote=" + (stats.remote->address.empty() ? std::string("unknown") : stats.remote->address);
}

void Peer::open_audio() {
    State& s = *state_;
    if (!s.is_host()) throw std::logic_error("Only host opens system audio");
    WebrtcChannelInit init;
    init.protocol = kAudioChannelLabel;
    init.ordered = false;
    init.max_retransmits = 0;
    s.bind_audio(s.connection->create_data_channel(kAudioChannelLabel, init));
}

void Peer::send_control(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<WebrtcDataChannel> channel;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->opened) throw std::logic_error("Transport is not ready");
        // The transport ended (either side closed it, or it failed): the
        // message has nowhere to go, and the end reaches the session through
        // the peer's own callback, not through a send that raced it.
        if (state_->closed) return;
        channel = state_->control;
    }
    if (bytes.empty() || bytes.size() > kMaxControlMessageBytes) {
        throw std::invalid_argument("Control message length is outside the contract");
    }
    if (channel->buffered_amount() > kMaxControlMessageBytes) {
        throw std::runtime_error("Control DataChannel send buffer is full");
    }
    channel->send(bytes);
}

std::size_t Peer::control_buffered_amount() {
    std::shared_ptr<WebrtcDataChannel> channel;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || !state_->opened) return 0;
        channel = state_->control;
    }
    return channel ? channel->buffered_amount() : 0;
}

void Peer::send_audio(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<WebrtcDataChannel> channel;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || !state_->opened) return;
        channel = state_->audio;
    }
    if (bytes.size() < kMinAudioPacketBytes || bytes.size() > kMaxAudioPacketBytes) {
        throw std::invalid_argument("Audio transport packet bound");
    }
    if (channel && channel->is_open() && channel->buffered_amount() <= 2 * bytes.size()) channel->send(bytes);
}

void Peer::send_video(const media::EncodedPacket& packet) {
    State& s = *state_;
    std::shared_ptr<WebrtcVideoTrack> track;
    std::int64_t delta = 0;
    bool delta_overflow = false;
    std::uint32_t base = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!s.opened || !s.is_host()) throw std::logic_error("Host video transport is not ready");
        // The transport ended (either side closed it, or it failed; another
        // thread saw it first): as with a control message, the packet has
        // nowhere to go, and the end reaches the session through the peer's
        // own callback, not as a failure of this send.
        if (s.closed) return;
        if (!s.epoch_origin) s.epoch_origin = packet.time;
        delta_overflow = __builtin_sub_overflow(packet.time, *s.epoch_origin, &delta);
        base = s.epoch_base;
        track = s.track;
    }
    if (packet.bytes.empty() || packet.bytes.size() > kMaxVideoFrameBytes || delta_overflow || delta < 0) {
        throw std::invalid_argument("Video packet is outside the contract");
    }
    const auto d = static_cast<std::uint64_t>(delta);
    const auto ticks = static_cast<std::uint32_t>((d / 1000) * 9 + ((d % 1000) * 9) / 1000);
    const std::uint32_t timestamp = base + ticks;
    for (const RtpBytes& rtp : s.packetizer->packetize(packet.bytes, timestamp)) track->send_rtp(rtp);
    s.last_rtp_timestamp = timestamp;
}

std::uint32_t Peer::reserve_video_epoch() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed || !s.opened || !s.is_host()) {
        throw std::logic_error("Cannot reserve video epoch on an inactive host");
    }
    s.epoch_base = s.last_rtp_timestamp + kEpochGapTicks;
    s.epoch_origin.reset();
    return s.epoch_base;
}

void Peer::request_keyframe() {
    std::shared_ptr<WebrtcVideoTrack> track;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->opened || !state_->is_viewer()) throw std::logic_error("Viewer video transport is not ready");
        // The transport ended on another thread after the session saw the
        // picture stall: as with the host's video, the request goes nowhere.
        if (state_->closed) return;
        track = state_->track;
    }
    if (!track->request_keyframe()) throw std::runtime_error("RTCP keyframe request was not sent");
}

void Peer::accept_video(bool accepted) {
    std::lock_guard lock(state_->mutex);
    if (!state_->is_viewer() || (accepted && (state_->closed || !state_->opened))) {
        throw std::logic_error("Viewer video transport is not ready");
    }
    state_->video_accepted.store(accepted);
}

bool Peer::video_stalled() {
    std::lock_guard lock(state_->mutex);
    return state_->video_accepted.load() && state_->assembler && state_->assembler->deadline_passed();
}

}  // namespace remote::peer
