// test-labels: unit
#include "remote/lan/lan_signaling.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/lan/transcript.hpp"

namespace {

using namespace remote::lan;
using remote::identity::DeviceIdentity;

constexpr const char* kLoopback = "127.0.0.1";

template <typename Error, typename Fn>
void expect_error(Fn&& fn, std::string_view text) {
    try {
        fn();
        ADD_FAILURE() << "expected: " << text;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), std::string(text));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "wrong kind of error: " << error.what() << " (expected " << text << ")";
    }
}

// A clock that moves `step` forward on every reading, so deadlines pass
// after a few 100 ms slices instead of 20 s.
SignalingClock stepping_clock(std::chrono::seconds step) {
    auto readings = std::make_shared<std::atomic<long>>(0);
    return SignalingClock{[readings, step] { return std::chrono::steady_clock::time_point{} + step * readings->fetch_add(1); }};
}

std::string sdp_with_fingerprint(char digit) {
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) fingerprint += std::string(i == 0 ? "" : ":") + digit + digit;
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\na=fingerprint:sha-256 " + fingerprint + "\r\n";
}

SignalMessage sample_message(std::uint8_t kind, std::string sdp) {
    SignalMessage m;
    m.kind = kind;
    m.session_id.fill(0x5A);
    for (std::size_t i = 0; i < 32; ++i) m.nonce[i] = static_cast<std::uint8_t>(i * 7 + kind);
    m.width = 1920;
    m.height = 1080;
    m.frame_rate = 60;
    m.profile_level_id = 0x42E034;
    m.session_description = std::move(sdp);
    for (std::size_t i = 0; i < 64; ++i) m.public_key[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    return m;
}

void send_raw(const SignalingSocket& socket, const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> copy = bytes;
    transfer_exact(socket, copy.data(), copy.size(), SignalDirection::send, {});
}

// A listener on an ephemeral loopback port with one connected viewer.
struct ConnectedPair {
    SignalingSocket listener;
    SignalingSocket host;
    SignalingSocket viewer;
};

ConnectedPair connect_pair(std::uint16_t port = 0) {
    ConnectedPair pair;
    pair.listener = listen_lan_signaling(kLoopback, port);
    const std::uint16_t bound = pair.listener.local_port();
    auto viewer = std::async(std::launch::async, [bound] { return connect_lan_host(kLoopback, kLoopback, bound, {}); });
    pair.host = accept_lan_viewer(pair.listener, {});
    pair.viewer = viewer.get();
    return pair;
}

class LanSignalingExchange : public remote::identity::testing::ScratchFolder {};

// The whole handshake as the two session threads run it: offer, answer, then
// both device proofs, each side writing its proof before reading the peer's.
TEST_F(LanSignalingExchange, DescriptionsAndProofsBothWays) {
    std::filesystem::create_directories(root() / "host");
    std::filesystem::create_directories(root() / "viewer");
    const DeviceIdentity host_identity(root() / "host");
    const DeviceIdentity viewer_identity(root() / "viewer");

    SignalMessage offer = sample_message(kSignalOffer, sdp_with_fingerprint('a'));
    offer.public_key = host_identity.public_key();
    SignalMessage answer = sample_message(kSignalAnswer, sdp_with_fingerprint('B'));
    answer.public_key = viewer_identity.public_key();

    // Both sides derive the same transcript from what they exchanged.
    auto digest_of = [](const SignalMessage& o, const SignalMessage& a) {
        TranscriptInputs in;
        in.session_id = o.session_id;
        in.host_nonce = o.nonce;
        in.viewer_nonce = a.nonce;
        in.host_fingerprint = parse_sdp_fingerprint(o.session_description);
        in.viewer_fingerprint = parse_sdp_fingerprint(a.session_description);
        in.width = o.width;
        in.height = o.height;
        in.frame_rate = o.frame_rate;
        in.profile_level_id = o.profile_level_id;
        in.offer = std::span(reinterpret_cast<const std::uint8_t*>(o.session_description.data()), o.session_description.size());
        in.answer = std::span(reinterpret_cast<const std::uint8_t*>(a.session_description.data()), a.session_description.size());
        return compute_transcript(in);
    };

    SignalingSocket listener = listen_lan_signaling(kLoopback, 0);
    const std::uint16_t port = listener.local_port();

    auto host = std::async(std::launch::async, [&] {
        SignalingSocket connection = accept_lan_viewer(listener, {});
        listener.reset();
        write_lan_description(connection, offer, {});
        const SignalMessage got = read_lan_description(connection, {});
        const auto transcript = digest_of(offer, got);
        const auto own = remote::identity::authentication_digest(true, transcript, offer.public_key, got.public_key);
        write_lan_proof(connection, host_identity.sign(own), {});
        const auto proof = read_lan_proof(connection, {});
        const auto peer = remote::identity::authentication_digest(false, transcript, offer.public_key, got.public_key);
        return std::make_pair(got, remote::identity::verify_signature(got.public_key, peer, proof));
    });
    auto viewer = std::async(std::launch::async, [&] {
        SignalingSocket connection = connect_lan_host(kLoopback, kLoopback, port, {});
        const SignalMessage got = read_lan_description(connection, {});
        write_lan_description(connection, answer, {});
        const auto transcript = digest_of(got, answer);
        const auto own = remote::identity::authentication_digest(false, transcript, got.public_key, answer.public_key);
        write_lan_proof(connection, viewer_identity.sign(own), {});
        const auto proof = read_lan_proof(connection, {});
        const auto peer = remote::identity::authentication_digest(true, transcript, got.public_key, answer.public_key);
        return std::make_pair(got, remote::identity::verify_signature(got.public_key, peer, proof));
    });

    const auto [host_got, host_verified] = host.get();
    const auto [viewer_got, viewer_verified] = viewer.get();
    EXPECT_TRUE(host_got == answer);
    EXPECT_TRUE(viewer_got == offer);
    EXPECT_TRUE(host_verified);
    EXPECT_TRUE(viewer_verified);
}

TEST(LanSignaling, DescriptionLayoutIsBigEndianWithHeaderFirst) {
    const SignalMessage m = sample_message(kSignalAnswer, "v=0\r\n");
    const std::vector<std::uint8_t> bytes = encode_lan_description(m);
    ASSERT_EQ(bytes.size(), kLanDescriptionHeaderSize + 5);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("RCLAN04\0", 8));
    EXPECT_EQ(bytes[8], 2);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 9, bytes.begin() + 13), (std::vector<std::uint8_t>{0, 0, 0x07, 0x80}));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 21, bytes.begin() + 25), (std::vector<std::uint8_t>{0, 0x42, 0xE0, 0x34}));
    EXPECT_EQ(bytes[25], 0x5A);
    EXPECT_EQ(bytes[57], m.nonce[0]);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 89, bytes.begin() + 93), (std::vector<std::uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(bytes[93], m.public_key[0]);
    EXPECT_EQ(bytes[156], m.public_key[63]);
    EXPECT_EQ(bytes[157], 'v');

    remote::identity::Signature proof{};
    proof.fill(0xEE);
    const auto wire = encode_lan_proof(proof);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 8), std::string("RCLAN04\0", 8));
    EXPECT_EQ(decode_lan_proof(wire), proof);
}

// Headers that a reader must refuse, each with its text, before reading any
// description byte (the writer sends nothing after the header and stays
// connected, so a reader that waited for more would hang instead).
TEST(LanSignaling, MalformedHeadersFailWithTheirTexts) {
    const std::vector<std::uint8_t> good = encode_lan_description(sample_message(kSignalOffer, "v=0\r\n"));
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
        std::string_view text;
    } cases[] = {
        {"magic", 0, {'R', 'C', 'L', 'A', 'N', '0', '3', 0}, kUnknownLanMessageText},
        {"magic terminator", 7, {'X'}, kUnknownLanMessageText},
        {"kind 0", 8, {0}, kUnknownLanMessageText},
        {"kind 3", 8, {3}, kUnknownLanMessageText},
        {"length 0", 89, {0, 0, 0, 0}, kSdpLengthText},
        {"length 131073", 89, {0, 2, 0, 1}, kSdpLengthText},
        {"length 4 GiB", 89, {0xFF, 0xFF, 0xFF, 0xFF}, kSdpLengthText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedPair pair = connect_pair();
        std::vector<std::uint8_t> header(good.begin(), good.begin() + kLanDescriptionHeaderSize);
        std::copy(c.bytes.begin(), c.bytes.end(), header.begin() + static_cast<std::ptrdiff_t>(c.offset));
        send_raw(pair.viewer, header);
        expect_error<std::invalid_argument>([&] { read_lan_description(pair.host, {}, stepping_clock(std::chrono::seconds(1))); }, c.text);
    }
}

TEST(LanSignaling, ZeroByteInDescriptionIsRefusedOnBothSides) {
    ConnectedPair pair = connect_pair();
    std::vector<std::uint8_t> bytes = encode_lan_description(sample_message(kSignalOffer, "v=0\r\nxx"));
    bytes.back() = 0;
    send_raw(pair.viewer, bytes);
    expect_error<std::invalid_argument>([&] { read_lan_description(pair.host, {}); }, kSdpNulText);

    for (const std::string& sdp : {std::string(), std::string(131073, 'a'), std::string("v=0\0", 4)}) {
        expect_error<std::invalid_argument>(
            [&] { write_lan_description(pair.viewer, sample_message(kSignalOffer, sdp), {}); }, kSdpContractText);
    }
}

TEST(LanSignaling, LargestDescriptionCrossesInSeveralChunks) {
    ConnectedPair pair = connect_pair();
    std::string sdp(kMaxSignalDescription, 'x');
    for (std::size_t i = 0; i < sdp.size(); i += 97) sdp[i] = static_cast<char>('a' + i % 26);
    const SignalMessage sent = sample_message(kSignalOffer, sdp);
    auto writer = std::async(std::launch::async, [&] { write_lan_description(pair.viewer, sent, {}); });
    const SignalMessage got = read_lan_description(pair.host, {});
    writer.get();
    EXPECT_TRUE(got == sent);
}

TEST(LanSignaling, ProofWithWrongMagicFails) {
    ConnectedPair pair = connect_pair();
    remote::identity::Signature proof{};
    auto wire = encode_lan_proof(proof);
    wire[6] = '5';
    send_raw(pair.viewer, std::vector<std::uint8_t>(wire.begin(), wire.end()));
    expect_error<std::invalid_argument>([&] { read_lan_proof(pair.host, {}); }, kProofVersionText);
}

TEST(LanSignaling, StalledPeerHitsTheDeadline) {
    ConnectedPair pair = connect_pair();
    const std::vector<std::uint8_t> bytes = encode_lan_description(sample_message(kSignalOffer, "v=0\r\n"));
    // A correct header, then nothing: the description's own deadline expires.
    send_raw(pair.viewer, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kLanDescriptionHeaderSize));
    expect_error<std::runtime_error>([&] { read_lan_description(pair.host, {}, stepping_clock(std::chrono::seconds(4))); },
                                     kLanDeadlineText);
    // Nothing at all: the proof's deadline expires.
    expect_error<std::runtime_error>([&] { read_lan_proof(pair.viewer, {}, stepping_clock(std::chrono::seconds(4))); },
                                     kLanDeadlineText);
}

TEST(LanSignaling, PeerClosingMidMessage) {
    const std::vector<std::uint8_t> description = encode_lan_description(sample_message(kSignalOffer, "v=0\r\na=x\r\n"));
    const auto proof = encode_lan_proof({});
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool proof;
    } cases[] = {
        {"inside the header", {description.begin(), description.begin() + 100}, false},
        {"inside the description", {description.begin(), description.end() - 3}, false},
        {"before anything", {}, false},
        {"inside a proof", {proof.begin(), proof.begin() + 40}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectedPair pair = connect_pair();
        if (!c.bytes.empty()) send_raw(pair.viewer, c.bytes);
        pair.viewer.reset();
        if (c.proof) {
            expect_error<std::runtime_error>([&] { read_lan_proof(pair.host, {}); }, kPeerClosedText);
        } else {
            expect_error<std::runtime_error>([&] { read_lan_description(pair.host, {}); }, kPeerClosedText);
        }
    }
}

TEST(LanSignaling, WritingToAClosedPeerThrowsInsteadOfRaisingSigpipe) {
    ConnectedPair pair = connect_pair();
    pair.host.reset();
    const SignalMessage big = sample_message(kSignalOffer, std::string(kMaxSignalDescription, 's'));
    // The first write may still land in the socket buffer; the peer's reset
    // then makes a later one fail. Without MSG_NOSIGNAL this would kill the
    // test program.
    std::string text;
    for (int attempt = 0; attempt < 50 && text.empty(); ++attempt) {
        try {
            write_lan_description(pair.viewer, big, {});
        } catch (const std::runtime_error& error) {
            text = error.what();
        }
    }
    EXPECT_TRUE(text.starts_with("Send LAN signaling failed (errno ")) << text;
}

TEST(LanSignaling, StopEndsAcceptAndReads) {
    SignalingSocket listener = listen_lan_signaling(kLoopback, 0);
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return accept_lan_viewer(listener, stop.get_token()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(250)), std::future_status::timeout);  // waits without deadline
    stop.request_stop();
    expect_error<std::runtime_error>([&] { waiting.get(); }, kCancelledText);

    ConnectedPair pair = connect_pair();
    std::stop_source read_stop;
    auto reading = std::async(std::launch::async, [&] { return read_lan_proof(pair.host, read_stop.get_token()); });
    read_stop.request_stop();
    expect_error<std::runtime_error>([&] { reading.get(); }, kCancelledText);
}

TEST(LanSignaling, ListeningAgainRightAfterAnExchange) {
    std::uint16_t port = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ConnectedPair pair = connect_pair(port);
        port = pair.listener.local_port();
        pair.listener.reset();
        remote::identity::Signature proof{};
        proof.fill(static_cast<std::uint8_t>(round));
        write_lan_proof(pair.host, proof, {});
        EXPECT_EQ(read_lan_proof(pair.viewer, {}), proof);
        // The host closes first, leaving its end of the connection in TIME_WAIT.
        pair.host.reset();
        pair.viewer.reset();
    }
}

TEST(LanSignaling, AddressRulesAndConnectFailures) {
    expect_error<std::invalid_argument>([] { listen_lan_signaling("8.8.8.8", 0); },
                                        "This stage accepts loopback and private LAN IPv4 addresses only");
    expect_error<std::invalid_argument>([] { listen_lan_signaling("localhost", 0); }, "Enter a numeric LAN IPv4 address");
    expect_error<std::invalid_argument>([] { connect_lan_host(kLoopback, "1.1.1.1", 9, {}); },
                                        "This stage accepts loopback and private LAN IPv4 addresses only");

    const sockaddr_in lan = lan_socket_address("192.168.1.10", 48674);
    EXPECT_EQ(lan.sin_family, AF_INET);
    EXPECT_EQ(ntohs(lan.sin_port), 48674);
    EXPECT_EQ(ntohl(lan.sin_addr.s_addr), 0xC0A8010Au);

    // A port nobody listens on: the connection is refused at once.
    std::uint16_t closed_port;
    {
        SignalingSocket probe = listen_lan_signaling(kLoopback, 0);
        closed_port = probe.local_port();
    }
    try {
        connect_lan_host(kLoopback, kLoopback, closed_port, {});
        ADD_FAILURE() << "connected to a closed port";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Connect to LAN host failed (errno " + std::to_string(ECONNREFUSED) + ")");
    }
}

}  // namespace
