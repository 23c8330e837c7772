// test-labels: unit
// The Peer over a scripted transport: every transport event is fired by the
// test on its own thread, in the order the case needs.

#include "remote/peer/peer.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/peer/h264_rtp_packetizer.hpp"

namespace remote::peer {
namespace {

const std::string kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string kOtherFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:88";

class FakeChannel final : public WebrtcDataChannel {
public:
    FakeChannel(std::string label, WebrtcChannelInit init) : label_(std::move(label)), init_(std::move(init)) {}
    std::string label() const override { return label_; }
    std::string protocol() const override { return init_.protocol; }
    WebrtcReliability reliability() const override {
        WebrtcReliability r;
        r.ordered = init_.ordered;
        if (init_.max_retransmits) r.max_retransmits = *init_.max_retransmits;
        if (init_.max_packet_lifetime_ms) r.max_packet_lifetime_ms = *init_.max_packet_lifetime_ms;
        return r;
    }
    bool is_open() const override { return open; }
    std::size_t buffered_amount() const override { return buffered; }
    bool send(std::span<const std::uint8_t> bytes) override {
        sent.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    void set_handlers(WebrtcChannelHandlers h) override { handlers = std::move(h); }

    void open_now() {
        open = true;
        if (handlers.on_open) handlers.on_open();
    }

    bool open = false;
    std::size_t buffered = 0;
    std::vector<std::vector<std::uint8_t>> sent;
    WebrtcChannelHandlers handlers;

private:
    std::string label_;
    WebrtcChannelInit init_;
};

class FakeTrack final : public WebrtcVideoTrack {
public:
    explicit FakeTrack(std::string mid = "screen", std::string media = "video")
        : mid_(std::move(mid)), media_(std::move(media)) {}
    std::string mid() const override { return mid_; }
    std::string media() const override { return media_; }
    bool is_open() const override { return open; }
    bool send_rtp(std::span<const std::uint8_t> packet) override {
        sent.emplace_back(packet.begin(), packet.end());
        return true;
    }
    bool request_keyframe() override {
        ++keyframe_requests;
        return keyframe_result;
    }
    void set_handlers(WebrtcTrackHandlers h) override { handlers = std::move(h); }

    void open_now() {
        open = true;
        if (handlers.on_open) handlers.on_open();
    }

    bool open = false;
    bool keyframe_result = true;
    int keyframe_requests = 0;
    std::vector<std::vector<std::uint8_t>> sent;
    WebrtcTrackHandlers handlers;

private:
    std::string mid_;
    std::string media_;
};

class FakeTransport final : public WebrtcTransport {
public:
    explicit FakeTransport(WebrtcConfig c) : config(std::move(c)) {}
    void set_handlers(WebrtcTransportHandlers h) override { handlers = std::move(h); }
    std::shared_ptr<WebrtcVideoTrack> add_video_track(const WebrtcVideoInit& init) override {
        video_init = init;
        host_track = std::make_shared<FakeTrack>(init.mid, "video");
        return host_track;
    }
    std::shared_ptr<WebrtcDataChannel> create_data_channel(const std::string& label,
                                                           const WebrtcChannelInit& init) override {
        auto channel = std::make_shared<FakeChannel>(label, init);
        created.push_back(channel);
        return channel;
    }
    void set_local_offer() override { ++offers; }
    void set_remote_description(std::string_view sdp, WebrtcSdpType type) override {
        remote.emplace_back(std::string(sdp), type);
    }
    void set_local_answer() override {
        ++answers;
        // The offered track reaches the handler on the caller's thread.
        if (offered_track && handlers.on_track) handlers.on_track(offered_track);
    }
    std::optional<std::string> local_description() const override { return local; }
    WebrtcConnectionState state() const override { return connection_state; }
    std::optional<std::string> remote_certificate_pem() const override { return std::nullopt; }
    std::optional<std::string> local_certificate_pem() const override { return std::nullopt; }
    std::optional<WebrtcFingerprint> remote_fingerprint() const override { return actual; }
    WebrtcStats stats() override { return stats_result; }
    void close() override { ++closes; }

    void set_state(WebrtcConnectionState s) {
        connection_state = s;
        if (handlers.on_state) handlers.on_state(s);
    }
    void gathered() {
        if (handlers.on_gathering_state) handlers.on_gathering_state(WebrtcGatheringState::complete);
    }

    WebrtcConfig config;
    WebrtcTransportHandlers handlers;
    WebrtcVideoInit video_init;
    std::shared_ptr<FakeTrack> host_track;
    std::shared_ptr<FakeTrack> offered_track = std::make_shared<FakeTrack>();
    std::vector<std::shared_ptr<FakeChannel>> created;
    int offers = 0;
    int answers = 0;
    int closes = 0;
    std::vector<std::pair<std::string, WebrtcSdpType>> remote;
    std::optional<std::string> local = std::string("v=0\r\n");
    WebrtcConnectionState connection_state = WebrtcConnectionState::fresh;
    std::optional<WebrtcFingerprint> actual = WebrtcFingerprint{"sha-256", kFingerprint};
    WebrtcStats stats_result;
};

std::string description(bool offer, const std::string& fingerprint = kFingerprint) {
    return std::string("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +
           (offer ? "a=sendonly\r\na=setup:actpass\r\n" : "a=recvonly\r\na=setup:active\r\n") +
           "a=mid:screen\r\na=fingerprint:sha-256 " + fingerprint +
           "\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=0\r\n"
           "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"
           "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\n";
}

PeerOptions options(std::uint32_t role) {
    PeerOptions o;
    o.role = role;
    o.bind_address = "127.0.0.1";
    o.profile_level_id = "42e01f";
    o.width = 1920;
    o.height = 1080;
    o.fps = 60;
    return o;
}

// One Peer over one FakeTransport, with everything the callbacks saw.
struct Harness {
    std::shared_ptr<FakeTransport> transport;
    std::unique_ptr<Peer> peer;
    std::vector<std::string> local_descriptions;
    int opened = 0;
    Bytes32 digest{};
    std::vector<std::vector<std::uint8_t>> control;
    std::vector<std::vector<std::uint8_t>> audio;
    std::vector<ReceivedVideo> video;
    int keyframe_requests = 0;
    std::vector<std::string> errors;
    int closed = 0;
    CompleteH264::TimePoint now{};
    std::function<void()> after_opened;  // runs inside on_opened

    explicit Harness(PeerOptions o, std::optional<std::string> stun = std::nullopt) {
        PeerCallbacks c;
        c.on_local_description = [this](std::string s) { local_descriptions.push_back(std::move(s)); };
        c.on_opened = [this](Bytes32 d) {
            ++opened;
            digest = d;
            if (after_opened) after_opened();
        };
        c.on_control = [this](std::vector<std::uint8_t> b) { control.push_back(std::move(b)); };
        c.on_audio = [this](std::vector<std::uint8_t> b) { audio.push_back(std::move(b)); };
        c.on_video = [this](ReceivedVideo v) { video.push_back(std::move(v)); };
        c.on_keyframe_request = [this] { ++keyframe_requests; };
        c.on_error = [this](std::string e) { errors.push_back(std::move(e)); };
        c.on_closed = [this] { ++closed; };
        PeerPlatform platform;
        platform.make_transport = [this](WebrtcConfig config) {
            transport = std::make_shared<FakeTransport>(std::move(config));
            return transport;
        };
        platform.clock = [this] { return now; };
        if (stun) platform.public_stun_server = *stun;
        peer = std::make_unique<Peer>(std::move(o), std::move(c), std::move(platform));
    }

    std::shared_ptr<FakeChannel> control_channel() const { return transport->created.at(0); }

    // Host through offer, answer and every readiness event.
    void open_host() {
        peer->start_offer();
        peer->accept_answer(description(false));
        transport->host_track->open_now();
        control_channel()->open_now();
        transport->set_state(WebrtcConnectionState::connected);
        ASSERT_EQ(opened, 1);
    }

    // A remote channel as the viewer's transport reports it.
    std::shared_ptr<FakeChannel> remote_channel(const std::string& label, WebrtcChannelInit init) {
        auto channel = std::make_shared<FakeChannel>(label, std::move(init));
        transport->handlers.on_data_channel(channel);
        return channel;
    }

    std::shared_ptr<FakeChannel> viewer_control;
    void open_viewer() {
        peer->accept_offer(description(true));
        viewer_control = remote_channel("lan-control-v4", {"lan-control-v4", true, std::nullopt, std::nullopt});
        viewer_control->open_now();
        transport->offered_track->open_now();
        transport->set_state(WebrtcConnectionState::connected);
        ASSERT_EQ(opened, 1);
    }
};

std::string construction_error(const std::function<void(PeerOptions&)>& change) {
    PeerOptions o = options(kPeerRoleHost);
    change(o);
    try {
        Harness h(std::move(o));
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

TEST(PeerOptionsCheck, MediaAndRelayTable) {
    const std::string media = "Unsupported LAN media options";
    const std::string relays = "Invalid relay configuration";
    const std::string turn = "Invalid TURN endpoint";
    auto relay = [](std::string host = "turn.example.net", std::string user = "user", std::string password = "pw",
                    std::uint16_t port = 3478) { return RelayEndpoint{host, user, password, port}; };
    struct Row {
        const char* name;
        std::function<void(PeerOptions&)> change;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"2560x1440 at 60", [](PeerOptions& o) { o.width = 2560, o.height = 1440, o.fps = 60; }, ""},
        {"2x2 at 30", [](PeerOptions& o) { o.width = 2, o.height = 2, o.fps = 30; }, ""},
        {"width 2562", [](PeerOptions& o) { o.width = 2562; }, media},
        {"odd height", [](PeerOptions& o) { o.height = 721; }, media},
        {"width 0", [](PeerOptions& o) { o.width = 0; }, media},
        {"45 fps", [](PeerOptions& o) { o.fps = 45; }, media},
        {"7-character profile", [](PeerOptions& o) { o.profile_level_id = "42e01f0"; }, media},
        {"non-hex profile", [](PeerOptions& o) { o.profile_level_id = "zzzzzz"; }, ""},
        {"no bind address", [](PeerOptions& o) { o.bind_address.clear(); }, media},
        {"relay on a LAN", [&](PeerOptions& o) { o.relays = {relay()}; }, relays},
        {"three relays", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay(), relay(), relay()};
         }, relays},
        {"relay-only without relays", [](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relay_only = true;
         }, relays},
        {"253-character host", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay(std::string(253, 'a'))};
         }, ""},
        {"254-character host", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay(std::string(254, 'a'))};
         }, turn},
        {"underscore in host", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("turn_1.example")};
         }, turn},
        {"empty host", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("")};
         }, turn},
        {"128-byte user", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("10.0.0.1", std::string(128, 'u'))};
         }, ""},
        {"129-byte user", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("10.0.0.1", std::string(129, 'u'))};
         }, turn},
        {"129-byte password", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("10.0.0.1", "u", std::string(129, 'p'))};
         }, turn},
        {"empty password", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("10.0.0.1", "u", "")};
         }, turn},
        {"port 0", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay("10.0.0.1", "u", "p", 0)};
         }, turn},
        {"second relay bad", [&](PeerOptions& o) {
             o.allow_public_candidates = true;
             o.relays = {relay(), relay("bad host")};
         }, turn},
    };
    for (const auto& row : rows) EXPECT_EQ(construction_error(row.change), row.expected) << row.name;
}

TEST(PeerOptionsCheck, ConfigurationHandedToTheTransport) {
    PeerOptions o = options(kPeerRoleHost);
    o.allow_public_candidates = true;
    o.relay_only = true;
    o.relays = {{"turn-a.example", "alice", "secret-a", 3478}, {"192.0.2.9", "bob", "secret-b", 5349}};
    Harness h(std::move(o));
    const WebrtcConfig& c = h.transport->config;
    EXPECT_EQ(c.bind_address, "127.0.0.1");
    ASSERT_EQ(c.turn_servers.size(), 2u);
    EXPECT_EQ(c.turn_servers[0].host, "turn-a.example");
    EXPECT_EQ(c.turn_servers[0].port, 3478);
    EXPECT_EQ(c.turn_servers[0].username, "alice");
    EXPECT_EQ(c.turn_servers[0].password, "secret-a");
    EXPECT_EQ(c.turn_servers[1].host, "192.0.2.9");
    EXPECT_EQ(c.stun_server, kPublicStunServer);
    EXPECT_TRUE(c.relay_only);

    // The STUN server is the platform's: none where it is set empty.
    PeerOptions without = options(kPeerRoleViewer);
    without.allow_public_candidates = true;
    Harness quiet(std::move(without), "");
    EXPECT_TRUE(quiet.transport->config.stun_server.empty());

    Harness lan(options(kPeerRoleViewer));
    EXPECT_TRUE(lan.transport->config.turn_servers.empty());
    EXPECT_TRUE(lan.transport->config.stun_server.empty());
    EXPECT_FALSE(lan.transport->config.relay_only);
}

TEST(PeerReady, OpenedExactlyOnceForEveryOrderOfEvents) {
    // The four things the ready check waits for: the connected state, the
    // control channel and the track opening, and the negotiated certificate
    // fingerprint (the applied answer). Each event after the first of its
    // kind repeats.
    std::vector<int> order{0, 1, 2, 3};
    int permutations = 0;
    do {
        Harness h(options(kPeerRoleHost));
        h.peer->start_offer();
        auto fire = [&](int event) {
            switch (event) {
            case 0:
                h.transport->set_state(WebrtcConnectionState::connected);
                break;
            case 1:
                h.control_channel()->open_now();
                break;
            case 2:
                h.transport->host_track->open_now();
                break;
            case 3:
                h.peer->accept_answer(description(false));
                break;
            }
        };
        for (std::size_t i = 0; i < order.size(); ++i) {
            fire(order[i]);
            EXPECT_EQ(h.opened, i + 1 == order.size() ? 1 : 0);
            if (order[i] != 3) fire(order[i]);
        }
        for (int event : {0, 1, 2}) fire(event);
        EXPECT_EQ(h.opened, 1);
        EXPECT_EQ(fingerprint_hex(h.digest), kFingerprint);
        EXPECT_TRUE(h.errors.empty());
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 24);
}

TEST(PeerReady, ActualCertificateMustMatchTheNegotiatedOne) {
    struct Row {
        std::optional<WebrtcFingerprint> actual;
        std::string error;
    };
    const std::vector<Row> rows{
        {WebrtcFingerprint{"sha-256", kOtherFingerprint}, kCertificateMismatchText},
        {WebrtcFingerprint{"sha-1", kFingerprint}, kFingerprintAlgorithmText},
        {WebrtcFingerprint{"sha-256", std::string(95, 'Z')}, kFingerprintEncodingText},
        {std::nullopt, kFingerprintAlgorithmText},
    };
    for (const auto& row : rows) {
        Harness h(options(kPeerRoleViewer));
        h.transport->actual = row.actual;
        h.peer->accept_offer(description(true));
        auto control = h.remote_channel("lan-control-v4", {"lan-control-v4", true, std::nullopt, std::nullopt});
        control->open_now();
        h.transport->offered_track->open_now();
        h.transport->set_state(WebrtcConnectionState::connected);
        EXPECT_EQ(h.opened, 0);
        EXPECT_EQ(h.errors, std::vector<std::string>{row.error});
        EXPECT_EQ(h.transport->closes, 1);
        // Nothing passes after the failure.
        control->handlers.on_binary({1, 2, 3});
        EXPECT_TRUE(h.control.empty());
        EXPECT_THROW(h.peer->send_control(std::vector<std::uint8_t>{1}), std::logic_error);
        h.transport->set_state(WebrtcConnectionState::closed);
        EXPECT_EQ(h.closed, 0);
    }
}

TEST(PeerLifecycle, NegotiationOrderAndRenegotiation) {
    Harness host(options(kPeerRoleHost));
    EXPECT_THROW(host.peer->accept_answer(description(false)), std::logic_error);
    EXPECT_THROW(host.peer->accept_offer(description(true)), std::logic_error);
    host.peer->start_offer();
    EXPECT_EQ(host.transport->offers, 1);
    EXPECT_EQ(host.transport->video_init.mid, "screen");
    EXPECT_EQ(host.transport->video_init.payload_type, 96);
    EXPECT_EQ(host.transport->video_init.profile_level_id, "42e01f");
    ASSERT_EQ(host.transport->created.size(), 1u);
    EXPECT_EQ(host.control_channel()->label(), "lan-control-v4");
    EXPECT_EQ(host.control_channel()->protocol(), "lan-control-v4");
    EXPECT_TRUE(host.control_channel()->reliability().ordered);
    try {
        host.peer->start_offer();
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Only a new host can create an offer");
    }
    EXPECT_THROW(host.peer->accept_answer(description(true)), std::invalid_argument) << "a send-only answer";
    host.peer->accept_answer(description(false));
    ASSERT_EQ(host.transport->remote.size(), 1u);
    EXPECT_EQ(host.transport->remote[0].second, WebrtcSdpType::answer);
    try {
        host.peer->accept_answer(description(false));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Renegotiation is not supported");
    }

    Harness viewer(options(kPeerRoleViewer));
    EXPECT_THROW(viewer.peer->start_offer(), std::logic_error);
    EXPECT_THROW(viewer.peer->accept_offer(description(false)), std::invalid_argument);
    try {
        viewer.peer->accept_offer(description(true));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Only a new viewer can accept an offer") << "a failed check still used up the offer";
    }
    EXPECT_EQ(viewer.transport->answers, 0);

    Harness closed(options(kPeerRoleViewer));
    closed.peer->close();
    EXPECT_THROW(closed.peer->accept_offer(description(true)), std::logic_error);
}

TEST(PeerLifecycle, LocalDescriptionOnceAndWithinBounds) {
    Harness h(options(kPeerRoleHost));
    h.peer->start_offer();
    h.transport->local = std::string(kMaxSdpBytes, 'a');
    h.transport->gathered();
    h.transport->gathered();
    EXPECT_EQ(h.local_descriptions.size(), 1u);
    EXPECT_TRUE(h.errors.empty());

    Harness big(options(kPeerRoleHost));
    big.peer->start_offer();
    big.transport->local = std::string(kMaxSdpBytes + 1, 'a');
    big.transport->gathered();
    EXPECT_TRUE(big.local_descriptions.empty());
    EXPECT_EQ(big.errors, std::vector<std::string>{"Local SDP exceeds 128 KiB"});
    EXPECT_EQ(big.transport->closes, 1);

    Harness none(options(kPeerRoleViewer));
    none.transport->local.reset();
    none.transport->gathered();
    EXPECT_EQ(none.errors, std::vector<std::string>{"ICE gathering completed without a local SDP"});
}

TEST(PeerLifecycle, AtMostOneEndReportAndNoneAfterClose) {
    {
        Harness h(options(kPeerRoleHost));
        h.peer->close();
        h.peer->close();
        EXPECT_EQ(h.transport->closes, 1);
        h.transport->set_state(WebrtcConnectionState::failed);
        EXPECT_TRUE(h.errors.empty());
        EXPECT_EQ(h.closed, 0);
    }
    {
        Harness h(options(kPeerRoleHost));
        h.transport->set_state(WebrtcConnectionState::failed);
        h.transport->set_state(WebrtcConnectionState::disconnected);
        h.transport->set_state(WebrtcConnectionState::failed);
        EXPECT_EQ(h.errors, std::vector<std::string>{"WebRTC connection failed"});
        EXPECT_EQ(h.closed, 0);
    }
    {
        Harness h(options(kPeerRoleHost));
        h.open_host();
        h.control_channel()->handlers.on_closed();
        h.transport->set_state(WebrtcConnectionState::failed);
        EXPECT_EQ(h.closed, 1);
        EXPECT_TRUE(h.errors.empty());
    }
    {
        // Handlers the transport still holds do nothing once the Peer is gone.
        Harness h(options(kPeerRoleHost));
        h.open_host();
        auto transport = h.transport;
        auto channel = h.control_channel();
        h.peer.reset();
        EXPECT_EQ(transport->closes, 1);
        transport->set_state(WebrtcConnectionState::failed);
        channel->handlers.on_binary({1});
        transport->host_track->handlers.on_keyframe_request();
        EXPECT_TRUE(h.errors.empty());
        EXPECT_TRUE(h.control.empty());
        EXPECT_EQ(h.keyframe_requests, 0);
    }
}

TEST(PeerLifecycle, CallbacksMayCallBackIntoThePeer) {
    Harness h(options(kPeerRoleHost));
    h.after_opened = [&] {
        h.peer->send_control(std::vector<std::uint8_t>{0x52});
        h.peer->close();
    };
    h.open_host();
    EXPECT_EQ(h.control_channel()->sent.size(), 1u);
    EXPECT_EQ(h.transport->closes, 1);
    EXPECT_TRUE(h.errors.empty());
}

TEST(PeerChannels, ControlSendBounds) {
    Harness h(options(kPeerRoleHost));
    h.peer->start_offer();
    try {
        h.peer->send_control(std::vector<std::uint8_t>{1});
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Transport is not ready");
    }
    h.peer->accept_answer(description(false));
    h.transport->host_track->open_now();
    h.control_channel()->open_now();
    h.transport->set_state(WebrtcConnectionState::connected);
    auto channel = h.control_channel();

    h.peer->send_control(std::vector<std::uint8_t>(65536, 7));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0].size(), 65536u);
    EXPECT_THROW(h.peer->send_control(std::vector<std::uint8_t>(65537)), std::invalid_argument);
    EXPECT_THROW(h.peer->send_control(std::vector<std::uint8_t>()), std::invalid_argument);
    channel->buffered = 65536;
    h.peer->send_control(std::vector<std::uint8_t>{1});
    channel->buffered = 65537;
    try {
        h.peer->send_control(std::vector<std::uint8_t>{1});
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Control DataChannel send buffer is full");
    }
    EXPECT_EQ(channel->sent.size(), 2u);
}

// Once an open transport ended, however it ended and on either side, a
// control message the session still sends goes nowhere: the end reaches the
// session once, through the peer's own callback, and no send that raced it
// turns it into a second failure.
TEST(PeerChannels, ControlSentAfterAnOpenTransportEndedGoesNowhere) {
    struct Row {
        const char* name;
        std::optional<WebrtcConnectionState> state;  // none: closed here
        int closed;
        std::vector<std::string> errors;
    };
    const std::vector<Row> rows{
        {"closed here", std::nullopt, 0, {}},
        {"transport closed", WebrtcConnectionState::closed, 1, {}},
        {"transport disconnected", WebrtcConnectionState::disconnected, 1, {}},
        {"transport failed", WebrtcConnectionState::failed, 0, {"WebRTC connection failed"}},
    };
    for (const Row& row : rows) {
        for (const std::uint32_t role : {kPeerRoleHost, kPeerRoleViewer}) {
            SCOPED_TRACE(std::string(row.name) + (role == kPeerRoleHost ? ", host" : ", viewer"));
            Harness h(options(role));
            if (role == kPeerRoleHost) {
                h.open_host();
            } else {
                h.open_viewer();
            }
            const std::shared_ptr<FakeChannel> channel = role == kPeerRoleHost ? h.control_channel() : h.viewer_control;
            h.peer->send_control(std::vector<std::uint8_t>{1});
            ASSERT_EQ(channel->sent.size(), 1u);
            if (row.state) {
                h.transport->set_state(*row.state);
            } else {
                h.peer->close();
            }
            EXPECT_NO_THROW(h.peer->send_control(std::vector<std::uint8_t>{2}));
            EXPECT_EQ(channel->sent.size(), 1u);
            EXPECT_EQ(h.closed, row.closed);
            EXPECT_EQ(h.errors, row.errors);
        }
    }
}

TEST(PeerChannels, ReceivedControlMessages) {
    Harness h(options(kPeerRoleViewer));
    h.open_viewer();
    h.viewer_control->handlers.on_binary(std::vector<std::uint8_t>(65536, 1));
    EXPECT_EQ(h.control.size(), 1u);
    h.viewer_control->handlers.on_binary(std::vector<std::uint8_t>(65537, 1));
    EXPECT_EQ(h.errors, std::vector<std::string>{"Control message length is outside the contract"});

    Harness empty(options(kPeerRoleViewer));
    empty.open_viewer();
    empty.viewer_control->handlers.on_binary({});
    EXPECT_EQ(empty.errors, std::vector<std::string>{"Control message length is outside the contract"});

    Harness text(options(kPeerRoleViewer));
    text.open_viewer();
    text.viewer_control->handlers.on_text("hello");
    EXPECT_EQ(text.errors, std::vector<std::string>{"Text control messages are not supported"});

    Harness error(options(kPeerRoleViewer));
    error.open_viewer();
    error.viewer_control->handlers.on_error("SCTP association lost");
    EXPECT_EQ(error.errors, std::vector<std::string>{"SCTP association lost"});
}

TEST(PeerChannels, RemoteChannelContracts) {
    const WebrtcChannelInit control{"lan-control-v4", true, std::nullopt, std::nullopt};
    const WebrtcChannelInit audio{"zerav-system-audio-v1", false, std::uint16_t{0}, std::nullopt};
    struct Row {
        const char* name;
        std::string label;
        WebrtcChannelInit init;
        std::string error;
    };
    const std::vector<Row> rows{
        {"second control channel", "lan-control-v4", control, "A second control DataChannel is not allowed"},
        {"other label", "chat", control, "Unexpected control DataChannel contract"},
        {"other protocol", "lan-control-v4", {"other", true, std::nullopt, std::nullopt},
         "Unexpected control DataChannel contract"},
        {"unordered control", "lan-control-v4", {"lan-control-v4", false, std::nullopt, std::nullopt},
         "Unexpected control DataChannel contract"},
        {"control with lifetime", "lan-control-v4", {"lan-control-v4", true, std::nullopt, std::uint16_t{100}},
         "Unexpected control DataChannel contract"},
        {"ordered sound", "zerav-system-audio-v1", {"zerav-system-audio-v1", true, std::uint16_t{0}, std::nullopt},
         "Unexpected system audio channel contract"},
        {"sound with retransmissions", "zerav-system-audio-v1",
         {"zerav-system-audio-v1", false, std::uint16_t{3}, std::nullopt}, "Unexpected system audio channel contract"},
        {"sound without limit", "zerav-system-audio-v1", {"zerav-system-audio-v1", false, std::nullopt, std::nullopt},
         "Unexpected system audio channel contract"},
    };
    for (const auto& row : rows) {
        Harness h(options(kPeerRoleViewer));
        h.open_viewer();
        h.remote_channel(row.label, row.init);
        EXPECT_EQ(h.errors, std::vector<std::string>{row.error}) << row.name;
    }
    Harness twice(options(kPeerRoleViewer));
    twice.open_viewer();
    twice.remote_channel("zerav-system-audio-v1", audio);
    EXPECT_TRUE(twice.errors.empty());
    twice.remote_channel("zerav-system-audio-v1", audio);
    EXPECT_EQ(twice.errors, std::vector<std::string>{"Duplicate audio channel"});
}

TEST(PeerChannels, RemoteTrackContract) {
    Harness h(options(kPeerRoleViewer));
    h.transport->offered_track = std::make_shared<FakeTrack>("video0", "video");
    h.peer->accept_offer(description(true));
    EXPECT_EQ(h.errors, std::vector<std::string>{"Unexpected media track"});
}

TEST(PeerChannels, SoundPacketsBoundsAndBackPressure) {
    Harness h(options(kPeerRoleHost));
    h.peer->start_offer();
    EXPECT_THROW(Harness(options(kPeerRoleViewer)).peer->open_audio(), std::logic_error);
    h.peer->open_audio();
    auto audio = h.transport->created.at(1);
    EXPECT_EQ(audio->label(), "zerav-system-audio-v1");
    EXPECT_FALSE(audio->reliability().ordered);
    EXPECT_EQ(audio->reliability().max_retransmits, std::optional<std::uint32_t>(0));
    audio->open = true;
    h.peer->send_audio(std::vector<std::uint8_t>(44));  // not opened yet: nothing, not even the bound check
    EXPECT_TRUE(audio->sent.empty());

    h.peer->accept_answer(description(false));
    h.transport->host_track->open_now();
    h.control_channel()->open_now();
    h.transport->set_state(WebrtcConnectionState::connected);
    try {
        h.peer->send_audio(std::vector<std::uint8_t>(44));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Audio transport packet bound");
    }
    EXPECT_THROW(h.peer->send_audio(std::vector<std::uint8_t>(3885)), std::invalid_argument);
    h.peer->send_audio(std::vector<std::uint8_t>(45));
    h.peer->send_audio(std::vector<std::uint8_t>(3884));
    EXPECT_EQ(audio->sent.size(), 2u);
    audio->buffered = 201;
    h.peer->send_audio(std::vector<std::uint8_t>(100));
    EXPECT_EQ(audio->sent.size(), 2u);
    audio->buffered = 200;
    h.peer->send_audio(std::vector<std::uint8_t>(100));
    EXPECT_EQ(audio->sent.size(), 3u);
    audio->open = false;
    h.peer->send_audio(std::vector<std::uint8_t>(100));
    EXPECT_EQ(audio->sent.size(), 3u);
    // The host drops what arrives on its sound channel.
    audio->handlers.on_binary(std::vector<std::uint8_t>(100));
    EXPECT_TRUE(h.audio.empty());

    Harness v(options(kPeerRoleViewer));
    v.open_viewer();
    auto remote = v.remote_channel("zerav-system-audio-v1", {"zerav-system-audio-v1", false, std::uint16_t{0}, std::nullopt});
    remote->handlers.on_binary(std::vector<std::uint8_t>(44));
    remote->handlers.on_binary(std::vector<std::uint8_t>(45));
    remote->handlers.on_binary(std::vector<std::uint8_t>(3884));
    remote->handlers.on_binary(std::vector<std::uint8_t>(3885));
    remote->handlers.on_text("ignored");
    ASSERT_EQ(v.audio.size(), 2u);
    EXPECT_EQ(v.audio[0].size(), 45u);
    EXPECT_EQ(v.audio[1].size(), 3884u);
    EXPECT_TRUE(v.errors.empty());
}

std::vector<std::uint8_t> small_unit(std::size_t size = 20) {
    std::vector<std::uint8_t> au{0, 0, 0, 1, 0x41};
    au.resize(4 + size, 0x33);
    return au;
}

media::EncodedPacket packet_at(std::int64_t time, std::vector<std::uint8_t> bytes = small_unit()) {
    media::EncodedPacket p;
    p.bytes = std::move(bytes);
    p.time = time;
    return p;
}

// Like a control message, a video packet (host) or a key-frame request
// (viewer) the session thread still sends once an open transport ended goes
// nowhere; before the transport opened it is still a fault of the caller.
TEST(PeerVideo, VideoSentAfterAnOpenTransportEndedGoesNowhere) {
    struct Row {
        const char* name;
        std::optional<WebrtcConnectionState> state;  // none: closed here
        std::vector<std::string> errors;
    };
    const std::vector<Row> rows{
        {"closed here", std::nullopt, {}},
        {"transport closed", WebrtcConnectionState::closed, {}},
        {"transport disconnected", WebrtcConnectionState::disconnected, {}},
        {"transport failed", WebrtcConnectionState::failed, {"WebRTC connection failed"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(options(kPeerRoleHost));
        h.peer->start_offer();
        try {
            h.peer->send_video(packet_at(1));
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Host video transport is not ready");
        }
        h.peer->accept_answer(description(false));
        h.transport->host_track->open_now();
        h.control_channel()->open_now();
        h.transport->set_state(WebrtcConnectionState::connected);
        const auto track = h.transport->host_track;
        h.peer->send_video(packet_at(2));
        const std::size_t sent = track->sent.size();
        ASSERT_GT(sent, 0u);
        if (row.state) {
            h.transport->set_state(*row.state);
        } else {
            h.peer->close();
        }
        EXPECT_NO_THROW(h.peer->send_video(packet_at(3)));
        EXPECT_EQ(track->sent.size(), sent);
        EXPECT_EQ(h.errors, row.errors);

        // The viewer's side: a key-frame request for a picture that stalled
        // as the transport ended goes nowhere either.
        Harness v(options(kPeerRoleViewer));
        EXPECT_THROW(v.peer->request_keyframe(), std::logic_error);
        v.open_viewer();
        v.peer->request_keyframe();
        if (row.state) {
            v.transport->set_state(*row.state);
        } else {
            v.peer->close();
        }
        EXPECT_NO_THROW(v.peer->request_keyframe());
        EXPECT_EQ(v.transport->offered_track->keyframe_requests, 1);
        EXPECT_EQ(v.errors, row.errors);
    }
}

TEST(PeerVideo, HostTimestampsAndEpochs) {
    Harness h(options(kPeerRoleHost));
    EXPECT_THROW(h.peer->reserve_video_epoch(), std::logic_error);
    h.open_host();
    auto track = h.transport->host_track;
    auto last_timestamp = [&] { return rtp_timestamp(track->sent.back()); };
    const std::int64_t t = 987654321;
    h.peer->send_video(packet_at(t));
    EXPECT_EQ(last_timestamp(), 0u);
    EXPECT_EQ(rtp_payload_type(track->sent.back()), 96);
    EXPECT_TRUE(rtp_marker(track->sent.back()));
    const std::uint32_t ssrc = (std::uint32_t{track->sent.back()[8]} << 24) | (track->sent.back()[9] << 16) |
                               (track->sent.back()[10] << 8) | track->sent.back()[11];
    EXPECT_EQ(ssrc, h.transport->video_init.ssrc);
    h.peer->send_video(packet_at(t + 333333));
    EXPECT_EQ(last_timestamp(), 2999u);
    h.peer->send_video(packet_at(t + 2 * 333333));
    EXPECT_EQ(last_timestamp(), 5999u);

    EXPECT_EQ(h.peer->reserve_video_epoch(), 8999u);
    h.peer->send_video(packet_at(5));
    EXPECT_EQ(last_timestamp(), 8999u);
    h.peer->send_video(packet_at(5 + 10000000));
    EXPECT_EQ(last_timestamp(), 8999u + 90000u);

    try {
        h.peer->send_video(packet_at(4));
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Video packet is outside the contract");
    }
    EXPECT_THROW(h.peer->send_video(packet_at(6, {})), std::invalid_argument);
    EXPECT_THROW(h.peer->send_video(packet_at(INT64_MIN)), std::invalid_argument);
    const std::size_t before = track->sent.size();
    h.peer->send_video(packet_at(6, small_unit(kMaxVideoFrameBytes - 4)));
    EXPECT_GT(track->sent.size(), before + 6000);
    EXPECT_THROW(h.peer->send_video(packet_at(7, small_unit(kMaxVideoFrameBytes - 3))), std::invalid_argument);

    // Timestamps wrap modulo 2^32: 477218588800 units are 4294967299.2 ticks.
    const std::uint32_t base = h.peer->reserve_video_epoch();
    h.peer->send_video(packet_at(0));
    h.peer->send_video(packet_at(477218588800));
    EXPECT_EQ(last_timestamp(), base + 3u);

    Harness viewer(options(kPeerRoleViewer));
    viewer.open_viewer();
    EXPECT_THROW(viewer.peer->send_video(packet_at(0)), std::logic_error);
    EXPECT_THROW(viewer.peer->reserve_video_epoch(), std::logic_error);
}

// Single-NAL RTP packet.
std::vector<std::uint8_t> rtp(std::uint16_t seq, std::uint32_t ts, bool marker, std::size_t payload,
                              std::uint8_t pt = 96) {
    std::vector<std::uint8_t> p(12 + payload, 0x22);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    if (payload > 0) p[12] = 0x41;
    return p;
}

TEST(PeerVideo, ViewerAcceptanceFramesAndKeyframes) {
    Harness host(options(kPeerRoleHost));
    EXPECT_THROW(host.peer->accept_video(false), std::logic_error);
    EXPECT_THROW(host.peer->accept_video(true), std::logic_error);
    EXPECT_THROW(host.peer->request_keyframe(), std::logic_error);

    Harness h(options(kPeerRoleViewer));
    h.peer->accept_video(false);
    try {
        h.peer->accept_video(true);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Viewer video transport is not ready");
    }
    EXPECT_THROW(h.peer->request_keyframe(), std::logic_error);
    h.open_viewer();
    auto& on_rtp = h.transport->offered_track->handlers.on_rtp;
    ASSERT_TRUE(on_rtp);

    on_rtp(rtp(1, 3000, true, 50));
    EXPECT_TRUE(h.video.empty()) << "not accepted";
    h.peer->accept_video(true);
    on_rtp(rtp(2, 6000, true, 50));
    ASSERT_EQ(h.video.size(), 1u);
    EXPECT_EQ(h.video[0].rtp_timestamp, 6000u);
    std::vector<std::uint8_t> expected{0, 0, 0, 1};
    auto packet = rtp(2, 6000, true, 50);
    expected.insert(expected.end(), packet.begin() + 12, packet.end());
    EXPECT_EQ(h.video[0].bytes, expected);

    h.peer->request_keyframe();
    h.transport->offered_track->keyframe_result = false;
    try {
        h.peer->request_keyframe();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "RTCP keyframe request was not sent");
    }
    EXPECT_EQ(h.transport->offered_track->keyframe_requests, 2);

    on_rtp(rtp(3, 9000, true, 1196, 97));
    EXPECT_EQ(h.errors,
              std::vector<std::string>{"Received video frame is outside the negotiated contract: bytes=1200, payload=97"});
    EXPECT_FALSE([&] {
        try {
            h.peer->accept_video(true);
            return true;
        } catch (const std::logic_error&) {
            return false;
        }
    }()) << "closed";
}

TEST(PeerVideo, FrameBudgetAndStall) {
    Harness h(options(kPeerRoleViewer));
    h.open_viewer();
    auto& on_rtp = h.transport->offered_track->handlers.on_rtp;
    h.peer->accept_video(true);
    // Eight packets of one timestamp fill the 8 MiB exactly; one more fails.
    for (std::uint16_t i = 0; i < 8; ++i) on_rtp(rtp(i, 3000, false, 1048576 - 12));
    EXPECT_TRUE(h.errors.empty());
    on_rtp(rtp(8, 3000, true, 1));
    EXPECT_EQ(h.errors, std::vector<std::string>{"Incoming H.264 frame exceeds the 8 MiB assembly limit"});

    Harness s(options(kPeerRoleViewer));
    s.open_viewer();
    auto& feed = s.transport->offered_track->handlers.on_rtp;
    s.peer->accept_video(true);
    feed(rtp(10, 3000, false, 100));
    feed(rtp(12, 3000, true, 100));  // 11 is missing: the frame waits
    EXPECT_FALSE(s.peer->video_stalled());
    s.now += std::chrono::milliseconds(20);
    EXPECT_TRUE(s.peer->video_stalled());
    s.peer->accept_video(false);
    EXPECT_FALSE(s.peer->video_stalled());
}

TEST(PeerVideo, HostKeyframeRequestsAndStats) {
    Harness h(options(kPeerRoleHost));
    h.open_host();
    h.transport->host_track->handlers.on_keyframe_request();
    h.transport->host_track->handlers.on_keyframe_request();
    EXPECT_EQ(h.keyframe_requests, 2);

    EXPECT_EQ(h.peer->rtt(), 0u);
    EXPECT_EQ(h.peer->selected_path(), "not-selected");
    for (auto [ms, expected] : std::vector<std::pair<double, std::uint32_t>>{
             {12.7, 12}, {-3, 0}, {60000, 60000}, {70000.5, 60000}, {0, 0}}) {
        h.transport->stats_result.rtt_ms = ms;
        EXPECT_EQ(h.peer->rtt(), expected) << ms;
    }
    h.transport->stats_result.local = WebrtcCandidate{"host", "127.0.0.1", 4000};
    h.transport->stats_result.remote = WebrtcCandidate{"relay", "", 0};
    EXPECT_EQ(h.peer->selected_path(), "host -> relay; remote=unknown");
    h.transport->stats_result.remote = WebrtcCandidate{"weird", "198.51.100.2", 9};
    EXPECT_EQ(h.peer->selected_path(), "host -> unknown; remote=198.51.100.2");
}

}  // namespace
}  // namespace remote::peer
