// test-labels: e2e
// Two Peers, host and viewer, in one process over real webrtcbin on 127.0.0.1.

#include "remote/peer/peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace remote::peer {
namespace {

using namespace std::chrono_literals;

// Safety net against a hang only; every wait ends on an event.
constexpr auto kEventLimit = 20s;

PeerOptions loopback_options(std::uint32_t role) {
    PeerOptions o;
    o.role = role;
    o.bind_address = "127.0.0.1";
    o.profile_level_id = "42e01f";
    o.width = 1280;
    o.height = 720;
    o.fps = 30;
    return o;
}

// Everything one Peer reported, guarded by one mutex.
struct Side {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> local_description;
    int opened = 0;
    Bytes32 digest{};
    std::vector<std::vector<std::uint8_t>> control;
    std::vector<std::vector<std::uint8_t>> audio;
    std::vector<ReceivedVideo> video;
    int keyframe_requests = 0;
    std::vector<std::string> errors;
    int closed = 0;
    std::unique_ptr<Peer> peer;

    template <class F>
    void update(F&& f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        changed.notify_all();
    }
    template <class P>
    bool wait(P&& predicate, std::chrono::milliseconds limit = kEventLimit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, predicate);
    }

    void start(std::uint32_t role) {
        PeerCallbacks c;
        c.on_local_description = [this](std::string sdp) { update([&] { local_description = std::move(sdp); }); };
        c.on_opened = [this](Bytes32 d) { update([&] { ++opened; digest = d; }); };
        c.on_control = [this](std::vector<std::uint8_t> b) { update([&] { control.push_back(std::move(b)); }); };
        c.on_audio = [this](std::vector<std::uint8_t> b) { update([&] { audio.push_back(std::move(b)); }); };
        c.on_video = [this](ReceivedVideo v) { update([&] { video.push_back(std::move(v)); }); };
        c.on_keyframe_request = [this] { update([&] { ++keyframe_requests; }); };
        c.on_error = [this](std::string e) { update([&] { errors.push_back(std::move(e)); }); };
        c.on_closed = [this] { update([&] { ++closed; }); };
        peer = std::make_unique<Peer>(loopback_options(role), std::move(c));
    }
    std::string description() {
        std::lock_guard lock(mutex);
        return local_description.value_or("");
    }
};

std::string sdp_fingerprint(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string line;
    const std::string prefix = "a=fingerprint:sha-256 ";
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return {};
}

// One access unit with four-byte start codes: parameter sets and an IDR
// slice for the first frame of a group, a predicted slice otherwise. No
// payload byte is zero, so no start code hides inside a unit.
std::vector<std::uint8_t> access_unit(int index) {
    std::vector<std::uint8_t> au;
    auto nal = [&](std::uint8_t header, std::size_t size) {
        au.insert(au.end(), {0, 0, 0, 1, header});
        for (std::size_t i = 1; i < size; ++i) au.push_back(static_cast<std::uint8_t>(1 + (i * 31 + index * 7) % 255));
    };
    if (index % 10 == 0) {
        nal(0x67, 12);
        nal(0x68, 4);
        nal(0x65, 9000 + static_cast<std::size_t>(index) * 13);  // split into fragments
    } else {
        nal(0x41, 200 + static_cast<std::size_t>(index) * 97);
    }
    return au;
}

class ConnectedPeers : public ::testing::Test {
protected:
    Side host;
    Side viewer;
    std::string offer;
    std::string answer;

    void SetUp() override {
        host.start(kPeerRoleHost);
        viewer.start(kPeerRoleViewer);
        host.peer->start_offer();
        ASSERT_TRUE(host.wait([&] { return host.local_description.has_value(); }));
        offer = host.description();
        viewer.peer->accept_offer(offer);
        ASSERT_TRUE(viewer.wait([&] { return viewer.local_description.has_value(); }));
        answer = viewer.description();
        host.peer->accept_answer(answer);
        ASSERT_TRUE(host.wait([&] { return host.opened > 0 || !host.errors.empty(); }));
        ASSERT_TRUE(viewer.wait([&] { return viewer.opened > 0 || !viewer.errors.empty(); }));
        ASSERT_TRUE(host.errors.empty()) << host.errors.front();
        ASSERT_TRUE(viewer.errors.empty()) << viewer.errors.front();
    }
    void TearDown() override {
        host.peer.reset();
        viewer.peer.reset();
    }
};

TEST_F(ConnectedPeers, OpenedOnceWithTheNegotiatedCertificateDigests) {
    EXPECT_EQ(host.opened, 1);
    EXPECT_EQ(viewer.opened, 1);
    EXPECT_EQ(fingerprint_hex(host.digest), sdp_fingerprint(answer));
    EXPECT_EQ(fingerprint_hex(viewer.digest), sdp_fingerprint(offer));
    EXPECT_EQ(host.peer->selected_path(), "host -> host; remote=127.0.0.1");
}

TEST_F(ConnectedPeers, AccessUnitsArriveIdenticalWithTheirRtpTimestamps) {
    viewer.peer->accept_video(true);
    const std::int64_t start = 123456789;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 30; ++i) {
        media::EncodedPacket packet;
        packet.bytes = access_unit(i);
        packet.time = start + i * 333333;
        host.peer->send_video(packet);
        sent.push_back(packet.bytes);
    }
    ASSERT_TRUE(viewer.wait([&] { return viewer.video.size() >= 30; }));
    ASSERT_EQ(viewer.video.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(viewer.video[i].bytes, sent[i]) << "frame " << i;
        EXPECT_EQ(viewer.video[i].rtp_timestamp, static_cast<std::uint32_t>(std::int64_t{i} * 333333 * 9 / 1000))
            << "frame " << i;
    }
    EXPECT_EQ(viewer.video[1].rtp_timestamp, 2999u);

    // A new epoch starts 3000 ticks after the last frame, whatever the media time.
    const std::uint32_t epoch = host.peer->reserve_video_epoch();
    EXPECT_EQ(epoch, viewer.video.back().rtp_timestamp + 3000);
    media::EncodedPacket next;
    next.bytes = access_unit(30);
    next.time = 5;
    host.peer->send_video(next);
    ASSERT_TRUE(viewer.wait([&] { return viewer.video.size() >= 31; }));
    EXPECT_EQ(viewer.video.back().rtp_timestamp, epoch);
    EXPECT_EQ(viewer.video.back().bytes, next.bytes);

    viewer.peer->request_keyframe();
    ASSERT_TRUE(host.wait([&] { return host.keyframe_requests >= 1; }));
    EXPECT_TRUE(host.errors.empty() && viewer.errors.empty());
}

TEST_F(ConnectedPeers, ControlMessagesTravelBothWaysAndSoundReachesTheViewer) {
    std::vector<std::uint8_t> down(kMaxControlMessageBytes);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(i * 13 + 5);
    host.peer->send_control(down);
    ASSERT_TRUE(viewer.wait([&] { return !viewer.control.empty(); }));
    EXPECT_EQ(viewer.control.at(0), down);

    const std::vector<std::uint8_t> up{0x52, 0x43, 0x53, 0x34};
    viewer.peer->send_control(up);
    ASSERT_TRUE(host.wait([&] { return !host.control.empty(); }));
    EXPECT_EQ(host.control.at(0), up);

    // The sound channel opens in-band; packets sent before it is open are
    // dropped, so keep sending until one arrives.
    host.peer->open_audio();
    const std::vector<std::uint8_t> sound(kMinAudioPacketBytes, 0x5a);
    const auto give_up = std::chrono::steady_clock::now() + kEventLimit;
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < give_up) {
        host.peer->send_audio(sound);
        arrived = viewer.wait([&] { return !viewer.audio.empty(); }, 50ms);
    }
    ASSERT_TRUE(arrived);
    EXPECT_EQ(viewer.audio.at(0), sound);
    EXPECT_TRUE(host.errors.empty() && viewer.errors.empty());
}

TEST_F(ConnectedPeers, CloseReportsNothingAndStopsSending) {
    host.peer->close();
    host.peer->close();
    // A control message has nowhere to go; no video epoch is reserved.
    EXPECT_NO_THROW(host.peer->send_control(std::vector<std::uint8_t>{1}));
    EXPECT_THROW(host.peer->reserve_video_epoch(), std::logic_error);
    EXPECT_EQ(host.closed, 0);
    EXPECT_TRUE(host.errors.empty());
}

TEST(PeerFingerprint, TamperedOfferFingerprintFailsTheViewer) {
    Side host;
    Side viewer;
    host.start(kPeerRoleHost);
    viewer.start(kPeerRoleViewer);
    host.peer->start_offer();
    ASSERT_TRUE(host.wait([&] { return host.local_description.has_value(); }));
    std::string offer = host.description();
    const std::string real = sdp_fingerprint(offer);
    ASSERT_EQ(real.size(), 95u);
    std::string fake = real;
    fake[0] = fake[0] == 'A' ? 'B' : 'A';
    for (std::size_t at = offer.find(real); at != std::string::npos; at = offer.find(real, at + 1)) {
        offer.replace(at, real.size(), fake);
    }
    viewer.peer->accept_offer(offer);
    ASSERT_TRUE(viewer.wait([&] { return viewer.local_description.has_value(); }));
    host.peer->accept_answer(viewer.description());
    ASSERT_TRUE(viewer.wait([&] { return !viewer.errors.empty(); }));
    EXPECT_EQ(viewer.errors, std::vector<std::string>{kCertificateMismatchText});
    EXPECT_EQ(viewer.opened, 0);
    EXPECT_THROW(viewer.peer->send_control(std::vector<std::uint8_t>{1}), std::logic_error);
    host.peer.reset();
    viewer.peer.reset();
}

}  // namespace
}  // namespace remote::peer
