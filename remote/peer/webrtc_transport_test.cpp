// test-labels: e2e
// Two transports in one process, host and viewer, over 127.0.0.1.

#include "remote/peer/webrtc_transport.hpp"
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>
#include <sys/wait.h>

namespace remote::peer {
namespace {

using namespace std::chrono_literals;

// Safety net against a hang only; every wait ends on an event.
constexpr auto kEventLimit = 20s;

WebrtcConfig loopback_config() {
    WebrtcConfig config;
    config.bind_address = "127.0.0.1";
    return config;
}

struct Side {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<WebrtcTransport> transport;
    bool gathered = false;
    std::string gathered_sdp;
    bool connected = false;
    std::optional<WebrtcFingerprint> fingerprint_at_connected;
    WebrtcConnectionState state_at_connected = WebrtcConnectionState::fresh;
    std::vector<WebrtcConnectionState> states;
    std::map<std::string, std::shared_ptr<WebrtcDataChannel>> remote_channels;
    std::map<std::string, std::vector<std::vector<std::uint8_t>>> received;  // by label
    std::map<std::string, bool> opened;                                      // by label
    std::shared_ptr<WebrtcVideoTrack> remote_track;
    int track_opened = 0;
    std::vector<std::vector<std::uint8_t>> rtp;
    int keyframe_requests = 0;
    std::function<void(const std::string&, const std::vector<std::uint8_t>&)> on_message_hook;

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    template <class P>
    bool wait(P&& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kEventLimit, predicate);
    }

    WebrtcChannelHandlers channel_handlers(const std::string& label) {
        WebrtcChannelHandlers h;
        h.on_open = [this, label] { update([&] { opened[label] = true; }); };
        h.on_binary = [this, label](std::vector<std::uint8_t> bytes) {
            std::function<void(const std::string&, const std::vector<std::uint8_t>&)> hook;
            {
                std::lock_guard lock(mutex);
                hook = on_message_hook;
            }
            if (hook) hook(label, bytes);
            update([&] { received[label].push_back(std::move(bytes)); });
        };
        return h;
    }
    WebrtcTrackHandlers track_handlers() {
        WebrtcTrackHandlers h;
        h.on_open = [this] { update([&] { ++track_opened; }); };
        h.on_rtp = [this](std::vector<std::uint8_t> packet) { update([&] { rtp.push_back(std::move(packet)); }); };
        h.on_keyframe_request = [this] { update([&] { ++keyframe_requests; }); };
        return h;
    }

    void start(WebrtcConfig config = loopback_config()) {
        transport = make_webrtc_transport(std::move(config));
        WebrtcTransportHandlers h;
        // The handlers read the transport the way the session's peer does:
        // from the GStreamer thread that reports the event.
        h.on_gathering_state = [this](WebrtcGatheringState s) {
            if (s != WebrtcGatheringState::complete) return;
            auto sdp = transport->local_description();
            update([&] {
                gathered = true;
                gathered_sdp = sdp.value_or("");
            });
        };
        h.on_state = [this](WebrtcConnectionState s) {
            std::optional<WebrtcFingerprint> fingerprint;
            WebrtcConnectionState now = s;
            if (s == WebrtcConnectionState::connected) {
                fingerprint = transport->remote_fingerprint();
                now = transport->state();
            }
            update([&] {
                states.push_back(s);
                if (s == WebrtcConnectionState::connected) {
                    connected = true;
                    fingerprint_at_connected = fingerprint;
                    state_at_connected = now;
                }
            });
        };
        h.on_data_channel = [this](std::shared_ptr<WebrtcDataChannel> channel) {
            std::string label = channel->label();
            channel->set_handlers(channel_handlers(label));
            update([&] { remote_channels[label] = channel; });
        };
        h.on_track = [this](std::shared_ptr<WebrtcVideoTrack> track) {
            track->set_handlers(track_handlers());
            update([&] { remote_track = track; });
        };
        transport->set_handlers(std::move(h));
    }
};

std::vector<std::string> lines_starting(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

std::string sdp_fingerprint(const std::string& sdp) {
    auto lines = lines_starting(sdp, "a=fingerprint:sha-256 ");
    return lines.empty() ? std::string() : lines.front().substr(std::strlen("a=fingerprint:sha-256 "));
}

std::vector<std::uint8_t> make_rtp(std::uint16_t seq, std::uint32_t ts, bool marker, std::uint32_t ssrc,
                                   std::size_t payload_size) {
    std::vector<std::uint8_t> p(12 + payload_size);
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96);
    p[2] = static_cast<std::uint8_t>(seq >> 8);
    p[3] = static_cast<std::uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    p[12] = 0x41;  // non-IDR slice NAL header
    for (std::size_t i = 1; i < payload_size; ++i) p[12 + i] = static_cast<std::uint8_t>((seq * 7 + i) & 0xff);
    return p;
}

constexpr std::uint32_t kSsrc = 0x1234abcd;
const WebrtcChannelInit kControlInit{"lan-control-v4", true, std::nullopt, std::nullopt};
const WebrtcChannelInit kAudioInit{"zerav-system-audio-v1", false, std::uint16_t{0}, std::nullopt};

// Host and viewer negotiated and connected, with the control channel open on both.
class ConnectedPair : public ::testing::Test {
protected:
    Side host;
    Side viewer;
    std::shared_ptr<WebrtcVideoTrack> host_track;
    std::shared_ptr<WebrtcDataChannel> host_control;
    std::string offer;
    std::string answer;

    // The configuration of both sides.
    virtual WebrtcConfig side_config() { return loopback_config(); }

    void SetUp() override {
        host.start(side_config());
        viewer.start(side_config());
        host_track = host.transport->add_video_track({"screen", 96, kSsrc, "42e01f"});
        host_track->set_handlers(host.track_handlers());
        host_control = host.transport->create_data_channel("lan-control-v4", kControlInit);
        host_control->set_handlers(host.channel_handlers("lan-control-v4"));

        host.transport->set_local_offer();
        ASSERT_TRUE(host.wait([&] { return host.gathered; }));
        offer = host.transport->local_description().value_or("");

        viewer.transport->set_remote_description(offer, WebrtcSdpType::offer);
        viewer.transport->set_local_answer();
        {
            std::lock_guard lock(viewer.mutex);
            ASSERT_TRUE(viewer.remote_track) << "the offered track is announced before the answer is made";
        }
        ASSERT_TRUE(viewer.wait([&] { return viewer.gathered; }));
        answer = viewer.transport->local_description().value_or("");

        host.transport->set_remote_description(answer, WebrtcSdpType::answer);
        ASSERT_TRUE(host.wait([&] { return host.connected && host.opened["lan-control-v4"]; }));
        ASSERT_TRUE(viewer.wait([&] { return viewer.connected && viewer.remote_channels.count("lan-control-v4"); }));
        ASSERT_TRUE(viewer.wait([&] { return viewer.remote_channels["lan-control-v4"]->is_open(); }));
    }

    void TearDown() override {
        // The viewer's handlers touch `viewer`; drop transports before the sides.
        host.transport.reset();
        viewer.transport.reset();
    }
};

TEST_F(ConnectedPair, DescriptionsCarryOneHostCandidateAndTheVideoContract) {
    for (const std::string* sdp : {&offer, &answer}) {
        auto candidates = lines_starting(*sdp, "a=candidate:");
        ASSERT_EQ(candidates.size(), 1u) << *sdp;
        EXPECT_NE(candidates[0].find(" UDP "), std::string::npos) << candidates[0];
        EXPECT_NE(candidates[0].find(" 127.0.0.1 "), std::string::npos) << candidates[0];
        EXPECT_NE(candidates[0].find(" typ host"), std::string::npos) << candidates[0];
        EXPECT_EQ(lines_starting(*sdp, "m=").size(), 2u) << *sdp;
        EXPECT_EQ(lines_starting(*sdp, "a=mid:screen").size(), 1u) << *sdp;
        EXPECT_EQ(
            lines_starting(*sdp, "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=0")
                .size(),
            1u)
            << *sdp;
    }
    EXPECT_EQ(lines_starting(offer, "m=video").at(0), "m=video 9 UDP/TLS/RTP/SAVPF 96");
    EXPECT_EQ(lines_starting(offer, "a=sendonly").size(), 1u) << offer;
    EXPECT_EQ(lines_starting(answer, "a=recvonly").size(), 1u) << answer;
    EXPECT_EQ(lines_starting(offer, "a=rtcp-fb:96 nack pli").size(), 1u) << offer;
    EXPECT_EQ(lines_starting(offer, "a=rtcp-fb:96 nack").size(), 1u) << "no generic NACK: " << offer;
}

TEST_F(ConnectedPair, HandlersSeeTheCompleteDescriptionAndTheCertificate) {
    EXPECT_EQ(host.gathered_sdp, offer);
    EXPECT_EQ(viewer.gathered_sdp, answer);
    ASSERT_TRUE(host.fingerprint_at_connected && viewer.fingerprint_at_connected);
    EXPECT_EQ(host.fingerprint_at_connected->value, sdp_fingerprint(answer));
    EXPECT_EQ(viewer.fingerprint_at_connected->value, sdp_fingerprint(offer));
    EXPECT_EQ(host.state_at_connected, WebrtcConnectionState::connected);
    EXPECT_EQ(std::count(host.states.begin(), host.states.end(), WebrtcConnectionState::connected), 1);
}

TEST_F(ConnectedPair, RemoteCertificateDigestEqualsTheAnnouncedFingerprint) {
    auto host_sees = host.transport->remote_fingerprint();
    auto viewer_sees = viewer.transport->remote_fingerprint();
    ASSERT_TRUE(host_sees && viewer_sees);
    EXPECT_EQ(host_sees->algorithm, "sha-256");
    EXPECT_EQ(host_sees->value, sdp_fingerprint(answer));
    EXPECT_EQ(viewer_sees->value, sdp_fingerprint(offer));
    EXPECT_EQ(host.transport->state(), WebrtcConnectionState::connected);
    EXPECT_TRUE(host_track->is_open());
    EXPECT_TRUE(viewer.remote_track->is_open());
    EXPECT_EQ(host.track_opened, 1);
    EXPECT_EQ(viewer.track_opened, 1);
    auto local_pem = host.transport->local_certificate_pem();
    ASSERT_TRUE(local_pem);
    EXPECT_EQ(fingerprint_hex(certificate_sha256(*local_pem).value()), sdp_fingerprint(offer));
}

TEST_F(ConnectedPair, ChannelsKeepTheirReliabilityAndCarryFullSizeMessages) {
    auto control = viewer.remote_channels["lan-control-v4"];
    EXPECT_EQ(control->protocol(), "lan-control-v4");
    WebrtcReliability r = control->reliability();
    EXPECT_TRUE(r.ordered);
    EXPECT_FALSE(r.max_retransmits);
    EXPECT_FALSE(r.max_packet_lifetime_ms);

    std::vector<std::uint8_t> big(kWebrtcMaxMessageSize);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    ASSERT_TRUE(host_control->send(big));
    ASSERT_TRUE(viewer.wait([&] { return !viewer.received["lan-control-v4"].empty(); }));
    EXPECT_EQ(viewer.received["lan-control-v4"].at(0), big);

    EXPECT_FALSE(host_control->send(std::vector<std::uint8_t>(kWebrtcMaxMessageSize + 1)))
        << "above the SCTP maximum message size";

    std::vector<std::uint8_t> back{1, 2, 3};
    ASSERT_TRUE(control->send(back));
    ASSERT_TRUE(host.wait([&] { return !host.received["lan-control-v4"].empty(); }));
    EXPECT_EQ(host.received["lan-control-v4"].at(0), back);

    // The sound channel opens in-band once the connection stands.
    auto audio = host.transport->create_data_channel("zerav-system-audio-v1", kAudioInit);
    audio->set_handlers(host.channel_handlers("zerav-system-audio-v1"));
    ASSERT_TRUE(viewer.wait([&] { return viewer.remote_channels.count("zerav-system-audio-v1") > 0; }));
    auto viewer_audio = viewer.remote_channels["zerav-system-audio-v1"];
    EXPECT_EQ(viewer_audio->protocol(), "zerav-system-audio-v1");
    r = viewer_audio->reliability();
    EXPECT_FALSE(r.ordered);
    EXPECT_EQ(r.max_retransmits, std::optional<std::uint32_t>(0));
    EXPECT_FALSE(r.max_packet_lifetime_ms);
    ASSERT_TRUE(host.wait([&] { return audio->is_open(); }));
    std::vector<std::uint8_t> sound(45, 0x5a);
    ASSERT_TRUE(audio->send(sound));
    ASSERT_TRUE(viewer.wait([&] { return !viewer.received["zerav-system-audio-v1"].empty(); }));
    EXPECT_EQ(viewer.received["zerav-system-audio-v1"].at(0), sound);
}

TEST_F(ConnectedPair, RtpPacketsArriveUnchangedAndKeyframeRequestsReachTheHost) {
    auto track = viewer.remote_track;
    EXPECT_EQ(track->mid(), "screen");
    EXPECT_EQ(track->media(), "video");
    EXPECT_FALSE(track->request_keyframe()) << "nothing can be asked before the first packet";

    std::vector<std::vector<std::uint8_t>> sent;
    std::uint16_t seq = 65530;  // crosses the wrap
    for (int frame = 0; frame < 10; ++frame) {
        std::uint32_t ts = 4294960000u + static_cast<std::uint32_t>(frame) * 3000u;
        for (int part = 0; part < 3; ++part) {
            sent.push_back(make_rtp(seq++, ts, part == 2, kSsrc, part == 0 ? 1 : 1188));
            ASSERT_TRUE(host_track->send_rtp(sent.back()));
        }
    }
    ASSERT_TRUE(viewer.wait([&] { return viewer.rtp.size() >= sent.size(); }));
    ASSERT_EQ(viewer.rtp.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& got = viewer.rtp[i];
        ASSERT_GE(got.size(), 12u);
        EXPECT_EQ(got[1], sent[i][1]) << "marker and payload type, packet " << i;
        EXPECT_TRUE(std::equal(got.begin() + 2, got.begin() + 8, sent[i].begin() + 2)) << "sequence, timestamp " << i;
        // No header extension is negotiated, so the payload follows the fixed header.
        EXPECT_EQ(got[0] & 0x10, 0) << i;
        EXPECT_TRUE(std::equal(got.begin() + 12, got.end(), sent[i].begin() + 12, sent[i].end())) << i;
    }

    ASSERT_TRUE(track->request_keyframe());
    ASSERT_TRUE(host.wait([&] { return host.keyframe_requests >= 1; }));
}

TEST_F(ConnectedPair, SenderLearnsTheRoundTripTimeFromReceiverReports) {
    // Receiver reports come on RTCP's own schedule; keep media flowing until
    // one arrived. webrtcbin holds the very first packet of a stream until a
    // second one follows, so the stream opens with two.
    std::uint16_t seq = 1;
    std::optional<double> rtt;
    auto give_up = std::chrono::steady_clock::now() + kEventLimit;
    while (!rtt && std::chrono::steady_clock::now() < give_up) {
        ASSERT_TRUE(host_track->send_rtp(make_rtp(seq, seq * 3000u, true, kSsrc, 100)));
        ++seq;
        if (seq == 2) continue;
        ASSERT_TRUE(viewer.wait([&] { return viewer.rtp.size() + 1 >= seq; }));
        if (seq % 16 == 0) rtt = host.transport->stats().rtt_ms;
    }
    ASSERT_TRUE(rtt);
    EXPECT_GE(*rtt, 0.0);
    EXPECT_LT(*rtt, 1000.0);
    EXPECT_FALSE(viewer.transport->stats().rtt_ms) << "a receive-only side gets no reports back";
}

TEST_F(ConnectedPair, StatsNameTheSelectedHostPair) {
    WebrtcStats stats = host.transport->stats();
    ASSERT_TRUE(stats.local && stats.remote);
    EXPECT_EQ(stats.local->type, "host");
    EXPECT_EQ(stats.remote->type, "host");
    EXPECT_EQ(stats.local->address, "127.0.0.1");
    EXPECT_EQ(stats.remote->address, "127.0.0.1");
    EXPECT_NE(stats.local->port, stats.remote->port) << "candidates matched by id, not by their filed type";
}

TEST_F(ConnectedPair, CloseFromAGStreamerThreadDoesNotDeadlockTeardown) {
    std::atomic<bool> closed_in_handler{false};
    auto* viewer_transport = viewer.transport.get();
    viewer.update([&] {
        viewer.on_message_hook = [&](const std::string&, const std::vector<std::uint8_t>&) {
            // A failure seen on the library's thread closes the connection at once.
            viewer_transport->close();
            closed_in_handler = true;
        };
    });
    std::vector<std::uint8_t> message{9};
    ASSERT_TRUE(host_control->send(message));
    ASSERT_TRUE(viewer.wait([&] { return !viewer.received["lan-control-v4"].empty(); }));
    EXPECT_TRUE(closed_in_handler);
    EXPECT_EQ(viewer.transport->state(), WebrtcConnectionState::closed);
    EXPECT_FALSE(viewer.remote_channels["lan-control-v4"]->send(message));
    viewer.transport.reset();  // owner's teardown after the handler's close
    host.transport->close();
    host.transport->close();
}

TEST_F(ConnectedPair, LastReferenceDroppedInsideAHandlerTearsDownSafely) {
    std::shared_ptr<WebrtcTransport> owned_by_handler;
    {
        std::lock_guard lock(viewer.mutex);
        owned_by_handler = std::move(viewer.transport);
    }
    std::mutex drop_mutex;
    viewer.update([&] {
        viewer.on_message_hook = [&](const std::string&, const std::vector<std::uint8_t>&) {
            std::lock_guard lock(drop_mutex);
            owned_by_handler.reset();
        };
    });
    std::vector<std::uint8_t> message{7};
    ASSERT_TRUE(host_control->send(message));
    ASSERT_TRUE(viewer.wait([&] { return !viewer.received["lan-control-v4"].empty(); }));
    std::lock_guard lock(drop_mutex);
    EXPECT_FALSE(owned_by_handler);
}

struct UdpSocket {
    std::uint32_t address = 0;  // host order
    int receive_buffer = 0;
};

// Every IPv4 UDP socket this process holds.
std::vector<UdpSocket> process_udp_sockets() {
    std::vector<UdpSocket> out;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(dir)) continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
        sockaddr_in address{};
        length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
            continue;
        }
        UdpSocket socket;
        socket.address = ntohl(address.sin_addr.s_addr);
        length = sizeof socket.receive_buffer;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket.receive_buffer, &length);
        out.push_back(socket);
    }
    closedir(dir);
    return out;
}

TEST_F(ConnectedPair, SocketsStayOnLoopbackWithARaisedReceiveBuffer) {
    int default_buffer = 0;
    std::ifstream("/proc/sys/net/core/rmem_default") >> default_buffer;
    auto sockets = process_udp_sockets();
    ASSERT_FALSE(sockets.empty());
    int raised = 0;
    for (const auto& socket : sockets) {
        // No gateway discovery or gathering on other interfaces.
        EXPECT_EQ(socket.address >> 24, 127u) << std::hex << socket.address;
        if (socket.receive_buffer > 2 * default_buffer) ++raised;
    }
    EXPECT_GE(raised, 2) << "the selected socket of each side";
}

TEST_F(ConnectedPair, TeardownReleasesTheSockets) {
    std::size_t open_sockets = process_udp_sockets().size();
    host.transport.reset();
    viewer.transport.reset();
    EXPECT_LE(process_udp_sockets().size() + 2, open_sockets);
}

// Both sides configured as on a LAN: their ICE sockets take datagrams only
// from the other side's candidate.
class LanConnectedPair : public ConnectedPair {
protected:
    WebrtcConfig side_config() override {
        WebrtcConfig config = loopback_config();
        config.only_remote_candidates = true;
        return config;
    }
};

// The port of the first candidate of a description.
std::uint16_t candidate_port(const std::string& sdp) {
    const auto lines = lines_starting(sdp, "a=candidate:");
    if (lines.empty()) return 0;
    std::istringstream fields(lines.front());
    std::string field;
    for (int i = 0; i < 6; ++i) fields >> field;
    return static_cast<std::uint16_t>(std::stoi(field));
}

// What the kernel dropped at the socket of this process bound to
// 127.0.0.1:port before queueing (its filter's drops among them).
std::uint32_t socket_drops(std::uint16_t port) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    std::uint32_t drops = 0;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t type_length = sizeof type;
        if (fd <= 2 || fd == dirfd(dir) || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 ||
            type != SOCK_DGRAM || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
            continue;
        }
        std::uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t size = sizeof info;
        if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &size) == 0) drops = info[SK_MEMINFO_DROPS];
        break;
    }
    closedir(dir);
    return drops;
}

// Datagrams at the host's ICE port from another address and from another
// port of the viewer's address are dropped by the kernel, while the
// connection goes on carrying messages.
TEST_F(LanConnectedPair, TheIcePortTakesOnlyThePeersCandidate) {
    const std::uint16_t port = candidate_port(offer);
    ASSERT_NE(port, 0);
    ASSERT_NE(candidate_port(answer), 0);
    const std::uint32_t before = socket_drops(port);
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &own.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::uint8_t junk[48] = {0x00, 0x01};
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(sizeof junk));
        }
        ::close(fd);
    }
    const auto limit = std::chrono::steady_clock::now() + kEventLimit;
    while (socket_drops(port) < before + 200 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(socket_drops(port), before + 200);
    const std::vector<std::uint8_t> message = {1, 2, 3};
    ASSERT_TRUE(host_control->send(message));
    ASSERT_TRUE(viewer.wait([&] { return !viewer.received["lan-control-v4"].empty(); }));
}

// A TURN relay (coturn) on 127.0.0.1 for the life of one test. Its port is
// the kernel's pick and stays reserved until the relay listens on it: coturn
// shares its listening port with SO_REUSEPORT, so the test holds the port
// with a socket of that kind until the relay's own socket is there, and no
// other program can take it in between.
class LoopbackTurnServer {
public:
    static constexpr const char* kUser = "ro/am";
    static constexpr const char* kPassword = "p@ss:w rd%";

    LoopbackTurnServer() {
        reservation_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (reservation_ < 0 || setsockopt(reservation_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
            bind(reservation_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(reservation_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        std::string port = std::to_string(port_);
        std::string user = std::string(kUser) + ":" + kPassword;
        std::vector<std::string> args{"turnserver",
                                      "-n",
                                      "--no-cli",
                                      "--no-tls",
                                      "--no-dtls",
                                      "-L",
                                      "127.0.0.1",
                                      "-E",
                                      "127.0.0.1",
                                      "-p",
                                      port,
                                      "--allow-loopback-peers",
                                      "-a",
                                      "-u",
                                      user,
                                      "-r",
                                      "remote.test",
                                      "--log-file=/dev/null",
                                      "--no-stdout-log"};
        test_support::ChildOptions options;
        options.search_path = true;
        options.output = test_support::ChildOptions::Stream::discard;
        options.errors = test_support::ChildOptions::Stream::discard;
        try {
            relay_.emplace(std::move(args), options);
        } catch (const std::runtime_error&) {
            // Not installed: ready() says so.
        }
    }
    ~LoopbackTurnServer() {
        if (reservation_ >= 0) close(reservation_);
        if (relay_) relay_->stop(SIGTERM);
    }
    // Waits until the relay's own socket listens on the port, then gives up
    // the reservation. False when the relay ended first (or, as a safety net
    // against a hang only, after a minute).
    bool ready() {
        if (!relay_ || port_ == 0) return false;
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < limit) {
            if (!relay_->running()) return false;
            if (relay_listens()) {
                close(reservation_);
                reservation_ = -1;
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    std::uint16_t port() const { return port_; }

private:
    // Whether one of the relay process's sockets is a UDP socket on the port.
    bool relay_listens() const {
        std::vector<std::string> inodes;
        std::ifstream table("/proc/net/udp");
        std::string line;
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port_);
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (local == wanted) inodes.push_back("socket:[" + inode + "]");
        }
        const std::string fd_dir = "/proc/" + std::to_string(relay_->pid()) + "/fd";
        DIR* dir = opendir(fd_dir.c_str());
        if (!dir) return false;
        bool found = false;
        while (dirent* entry = readdir(dir)) {
            char target[64] = {};
            const std::string link = fd_dir + "/" + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
            if (std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
                found = true;
                break;
            }
        }
        closedir(dir);
        return found;
    }
    int reservation_ = -1;
    std::optional<test_support::ChildProcess> relay_;
    std::uint16_t port_ = 0;
};

TEST(WebrtcTransportRelay, RelayOnlyConnectsThroughTurnWithEncodedCredentials) {
    LoopbackTurnServer turn;
    ASSERT_TRUE(turn.ready()) << "coturn (turnserver) must be installed";
    auto relay_config = [&] {
        WebrtcConfig config = loopback_config();
        config.turn_servers.push_back(
            {"127.0.0.1", turn.port(), LoopbackTurnServer::kUser, LoopbackTurnServer::kPassword});
        config.relay_only = true;
        return config;
    };
    Side host;
    Side viewer;
    host.start(relay_config());
    viewer.start(relay_config());
    auto control = host.transport->create_data_channel("lan-control-v4", kControlInit);
    control->set_handlers(host.channel_handlers("lan-control-v4"));
    auto track = host.transport->add_video_track({"screen", 96, kSsrc, "42e01f"});

    host.transport->set_local_offer();
    ASSERT_TRUE(host.wait([&] { return host.gathered; }));
    std::string offer = host.transport->local_description().value_or("");
    viewer.transport->set_remote_description(offer, WebrtcSdpType::offer);
    viewer.transport->set_local_answer();
    ASSERT_TRUE(viewer.wait([&] { return viewer.gathered; }));
    std::string answer = viewer.transport->local_description().value_or("");
    for (const std::string* sdp : {&offer, &answer}) {
        auto candidates = lines_starting(*sdp, "a=candidate:");
        ASSERT_FALSE(candidates.empty()) << *sdp;
        for (const auto& c : candidates) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    }
    host.transport->set_remote_description(answer, WebrtcSdpType::answer);
    ASSERT_TRUE(host.wait([&] { return host.connected && host.opened["lan-control-v4"]; }));
    std::vector<std::uint8_t> message{4, 2};
    ASSERT_TRUE(control->send(message));
    ASSERT_TRUE(viewer.wait([&] { return !viewer.received["lan-control-v4"].empty(); }));
    EXPECT_EQ(viewer.received["lan-control-v4"].at(0), message);
    WebrtcStats stats = host.transport->stats();
    ASSERT_TRUE(stats.local);
    EXPECT_EQ(stats.local->type, "relay");
    host.transport.reset();
    viewer.transport.reset();

    // The relay really checks the credentials: a wrong password gathers nothing.
    Side refused;
    WebrtcConfig wrong = relay_config();
    wrong.turn_servers[0].password = "p@ss:w rd";
    refused.start(std::move(wrong));
    refused.transport->create_data_channel("lan-control-v4", kControlInit);
    refused.transport->set_local_offer();
    ASSERT_TRUE(refused.wait([&] { return refused.gathered; }));
    EXPECT_TRUE(lines_starting(refused.transport->local_description().value_or(""), "a=candidate:").empty());
}

TEST(WebrtcTransportConfig, RefusesAMissingBindAddress) {
    EXPECT_THROW(make_webrtc_transport(WebrtcConfig{}), std::invalid_argument);
    WebrtcConfig turn;
    turn.bind_address = "127.0.0.1";
    turn.turn_servers.push_back({"relay.example", 0, "user", "pass"});
    EXPECT_THROW(make_webrtc_transport(turn), std::invalid_argument);
}

TEST(WebrtcTransportConfig, CertificateDigestOfGarbageIsEmpty) {
    EXPECT_FALSE(certificate_sha256(""));
    EXPECT_FALSE(certificate_sha256("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace remote::peer
