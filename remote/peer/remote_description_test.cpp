// test-labels: unit
#include "remote/peer/remote_description.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::peer {
namespace {

const std::string kFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
const std::string kOtherFingerprint =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:88";

// A description shaped the way webrtcbin writes one, with knobs for the table.
struct Sdp {
    std::vector<std::string> candidates{"1 1 UDP 2015363327 127.0.0.1 40000 typ host"};
    std::string video_line = "m=video 9 UDP/TLS/RTP/SAVPF 96";
    std::string direction = "a=recvonly";
    std::string mid = "a=mid:screen";
    std::vector<std::string> video_attributes{
        "a=rtpmap:96 H264/90000",
        "a=rtcp-fb:96 nack pli",
        "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=0"};
    std::vector<std::string> fingerprints{"sha-256 " + kFingerprint};
    std::string setup = "a=setup:active";
    std::string application = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel";
    std::string application_setup;
    std::string extra_entry;

    std::string text() const {
        std::string s = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE screen application1\r\n";
        s += video_line + "\r\nc=IN IP4 0.0.0.0\r\n" + direction + "\r\n" + mid + "\r\n";
        s += "a=ice-ufrag:abcd\r\na=ice-pwd:efghijklmnopqrstuvwxyz01\r\n";
        for (const auto& f : fingerprints) s += "a=fingerprint:" + f + "\r\n";
        if (!setup.empty()) s += setup + "\r\n";
        for (const auto& a : video_attributes) s += a + "\r\n";
        for (const auto& c : candidates) s += "a=candidate:" + c + "\r\n";
        s += "a=end-of-candidates\r\n";
        if (!application.empty()) {
            s += application + "\r\nc=IN IP4 0.0.0.0\r\na=bundle-only\r\na=mid:application1\r\n";
            s += "a=sctp-port:5000\r\n";
            if (!application_setup.empty()) s += application_setup + "\r\n";
        }
        if (!extra_entry.empty()) s += extra_entry + "\r\na=mid:extra\r\n";
        return s;
    }
};

std::string host_candidate(const std::string& address) {
    return "1 1 UDP 2015363327 " + address + " 40000 typ host";
}

enum class Side { offer, answer };
enum class Net { lan, wan, wan_relayed };

DescriptionContract contract(Net net) {
    DescriptionContract c;
    c.allow_public_candidates = net != Net::lan;
    c.relays_configured = net == Net::wan_relayed;
    c.profile_level_id = "42e01f";
    return c;
}

// "" when the check passes, else "invalid: <text>" or "runtime: <text>".
std::string outcome(const std::string& sdp, Side side, Net net) {
    try {
        Bytes32 digest = validate_remote_description(sdp, side == Side::offer, contract(net));
        EXPECT_EQ(digest[31], 0x89);
        return "";
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime: ") + e.what();
    }
}

const std::string kCount = std::string("invalid: ") + kCandidateCountText;
const std::string kKind = std::string("invalid: ") + kCandidateKindText;
const std::string kEntries = std::string("invalid: ") + kEntriesText;
const std::string kH264 = std::string("invalid: ") + kH264ContractText;
const std::string kSetup = std::string("invalid: ") + kAnswerSetupText;

struct Case {
    const char* name;
    Side side;
    Net net;
    std::function<void(Sdp&)> change;
    std::string expected;
};

TEST(RemoteDescription, ContractTable) {
    auto candidates = [](std::vector<std::string> list) { return [list](Sdp& s) { s.candidates = list; }; };
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(host_candidate("203.0.113." + std::to_string(i + 1)));
    std::vector<std::string> seventeen = sixteen;
    seventeen.push_back(host_candidate("203.0.113.99"));

    const std::vector<Case> cases{
        {"answer as written", Side::answer, Net::lan, [](Sdp&) {}, ""},
        {"offer is send-only", Side::offer, Net::lan, [](Sdp& s) { s.direction = "a=sendonly"; }, ""},
        {"LF line ends", Side::answer, Net::lan, [](Sdp&) {}, ""},
        // The DTLS role an answer takes: the peer connection fails on an
        // open one and takes no other answer after it.
        {"answer takes the passive role", Side::answer, Net::lan, [](Sdp& s) { s.setup = "a=setup:passive"; }, ""},
        {"answer leaves the role open", Side::answer, Net::lan, [](Sdp& s) { s.setup = "a=setup:actpass"; }, kSetup},
        {"answer leaves the data entry's role open", Side::answer, Net::lan,
         [](Sdp& s) { s.application_setup = "a=setup:actpass"; }, kSetup},
        {"answer holds the connection", Side::answer, Net::lan, [](Sdp& s) { s.setup = "a=setup:holdconn"; }, kSetup},
        {"answer without a role", Side::answer, Net::lan, [](Sdp& s) { s.setup.clear(); }, kSetup},
        {"offer leaves the role open", Side::offer, Net::lan,
         [](Sdp& s) {
             s.direction = "a=sendonly";
             s.setup = "a=setup:actpass";
         },
         ""},
        // Candidates on a LAN.
        {"no candidate", Side::answer, Net::lan, candidates({}), kCount},
        {"two host candidates", Side::answer, Net::lan,
         candidates({host_candidate("127.0.0.1"), host_candidate("10.0.0.1")}), kCount},
        {"172.31 is private", Side::answer, Net::lan, candidates({host_candidate("172.31.0.5")}), ""},
        {"172.16 is private", Side::answer, Net::lan, candidates({host_candidate("172.16.0.5")}), ""},
        {"10/8", Side::answer, Net::lan, candidates({host_candidate("10.1.2.3")}), ""},
        {"192.168/16", Side::answer, Net::lan, candidates({host_candidate("192.168.0.10")}), ""},
        {"172.32 is public", Side::answer, Net::lan, candidates({host_candidate("172.32.0.5")}), kKind},
        {"172.15 is public", Side::answer, Net::lan, candidates({host_candidate("172.15.0.5")}), kKind},
        {"public host on a LAN", Side::answer, Net::lan, candidates({host_candidate("203.0.113.5")}), kKind},
        {"server-reflexive on a LAN", Side::answer, Net::lan,
         candidates({"1 1 UDP 1677729535 10.0.0.2 40000 typ srflx raddr 0.0.0.0 rport 0"}), kKind},
        {"mDNS name", Side::answer, Net::lan, candidates({host_candidate("0f2c6e39-a4b5.local")}), kKind},
        {"port 0", Side::answer, Net::lan, candidates({"1 1 UDP 2015363327 127.0.0.1 0 typ host"}), kKind},
        {"port above 65535", Side::answer, Net::lan, candidates({"1 1 UDP 2015363327 127.0.0.1 65536 typ host"}),
         kKind},
        {"truncated candidate", Side::answer, Net::lan, candidates({"1 1 UDP 2015363327 127.0.0.1 40000"}), kKind},
        {"short dotted address", Side::answer, Net::lan, candidates({host_candidate("127.1")}), kKind},
        // Candidates through the server.
        {"16 public candidates", Side::answer, Net::wan, candidates(sixteen), ""},
        {"17 candidates", Side::answer, Net::wan, candidates(seventeen), kCount},
        {"server-reflexive with public candidates", Side::answer, Net::wan,
         candidates({"1 1 UDP 1677729535 198.51.100.7 40000 typ srflx raddr 0.0.0.0 rport 0"}), ""},
        {"relayed without a relay", Side::answer, Net::wan,
         candidates({"1 1 UDP 16777215 198.51.100.7 50000 typ relay raddr 0.0.0.0 rport 0"}), kKind},
        {"relayed with a relay", Side::answer, Net::wan_relayed,
         candidates({"1 1 UDP 16777215 198.51.100.7 50000 typ relay raddr 0.0.0.0 rport 0"}), ""},
        {"peer-reflexive", Side::answer, Net::wan_relayed,
         candidates({"1 1 UDP 1845501695 198.51.100.7 40000 typ prflx"}), kKind},
        {"IPv6", Side::answer, Net::wan_relayed, candidates({"1 1 UDP 2015363327 2001:db8::1 40000 typ host"}), kKind},
        {"TCP", Side::answer, Net::wan_relayed,
         candidates({"1 1 TCP 1015021823 198.51.100.7 9 typ host tcptype active"}), kKind},
        {"lower-case udp", Side::answer, Net::lan, candidates({"1 1 udp 2015363327 127.0.0.1 40000 typ host"}), ""},
        // Media entries.
        {"no data channel", Side::answer, Net::lan, [](Sdp& s) { s.application.clear(); }, kEntries},
        {"third entry", Side::answer, Net::lan,
         [](Sdp& s) { s.extra_entry = "m=audio 9 UDP/TLS/RTP/SAVPF 111"; }, kEntries},
        {"video in place of the data channel", Side::answer, Net::lan,
         [](Sdp& s) { s.application = "m=video 9 UDP/TLS/RTP/SAVPF 96"; }, kEntries},
        {"two data channels", Side::answer, Net::lan,
         [](Sdp& s) {
             s.video_line = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
             s.video_attributes.clear();
         },
         std::string("invalid: ") + kOneVideoText},
        {"audio entry", Side::answer, Net::lan, [](Sdp& s) { s.video_line = "m=audio 9 UDP/TLS/RTP/SAVPF 96"; }, kH264},
        {"other mid", Side::answer, Net::lan, [](Sdp& s) { s.mid = "a=mid:video0"; }, kH264},
        {"removed video", Side::answer, Net::lan, [](Sdp& s) { s.video_line = "m=video 0 UDP/TLS/RTP/SAVPF 96"; },
         kH264},
        {"send-only answer", Side::answer, Net::lan, [](Sdp& s) { s.direction = "a=sendonly"; }, kH264},
        {"receive-only offer", Side::offer, Net::lan, [](Sdp& s) { s.direction = "a=recvonly"; }, kH264},
        {"send-receive answer", Side::answer, Net::lan, [](Sdp& s) { s.direction = "a=sendrecv"; }, kH264},
        {"no direction", Side::answer, Net::lan, [](Sdp& s) { s.direction = "a=x-none"; }, kH264},
        {"two payload types", Side::answer, Net::lan,
         [](Sdp& s) {
             s.video_line = "m=video 9 UDP/TLS/RTP/SAVPF 96 97";
             s.video_attributes.push_back("a=rtpmap:97 H264/90000");
         },
         kH264},
        {"payload type 97", Side::answer, Net::lan,
         [](Sdp& s) {
             s.video_line = "m=video 9 UDP/TLS/RTP/SAVPF 97";
             s.video_attributes = {"a=rtpmap:97 H264/90000",
                                   "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=0"};
         },
         kH264},
        {"VP8", Side::answer, Net::lan, [](Sdp& s) { s.video_attributes[0] = "a=rtpmap:96 VP8/90000"; }, kH264},
        {"other clock", Side::answer, Net::lan, [](Sdp& s) { s.video_attributes[0] = "a=rtpmap:96 H264/48000"; },
         kH264},
        {"no rtpmap", Side::answer, Net::lan, [](Sdp& s) { s.video_attributes.erase(s.video_attributes.begin()); },
         kH264},
        {"asymmetric level", Side::answer, Net::lan,
         [](Sdp& s) {
             s.video_attributes[2] = "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
         },
         kH264},
        {"upper-case profile", Side::answer, Net::lan,
         [](Sdp& s) {
             s.video_attributes[2] = "a=fmtp:96 profile-level-id=42E01F;packetization-mode=1;level-asymmetry-allowed=0";
         },
         kH264},
        {"second fmtp line", Side::answer, Net::lan,
         [](Sdp& s) { s.video_attributes.push_back("a=fmtp:96 x-google-min-bitrate=100"); }, kH264},
        {"no fmtp", Side::answer, Net::lan, [](Sdp& s) { s.video_attributes.pop_back(); }, kH264},
        // Fingerprints.
        {"no fingerprint", Side::answer, Net::lan, [](Sdp& s) { s.fingerprints.clear(); },
         std::string("invalid: ") + kNoFingerprintText},
        {"SHA-1", Side::answer, Net::lan,
         [](Sdp& s) { s.fingerprints = {"sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01"}; },
         std::string("runtime: ") + kFingerprintAlgorithmText},
        {"upper-case algorithm", Side::answer, Net::lan, [](Sdp& s) { s.fingerprints = {"SHA-256 " + kFingerprint}; },
         ""},
        {"dashes", Side::answer, Net::lan,
         [](Sdp& s) {
             std::string v = kFingerprint;
             v[2] = '-';
             s.fingerprints = {"sha-256 " + v};
         },
         std::string("runtime: ") + kFingerprintEncodingText},
        {"agreeing lines", Side::answer, Net::lan,
         [](Sdp& s) { s.fingerprints.push_back("sha-256 ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89"); },
         ""},
        {"conflicting lines", Side::answer, Net::lan,
         [](Sdp& s) { s.fingerprints.push_back("sha-256 " + kOtherFingerprint); },
         std::string("runtime: ") + kFingerprintConflictText},
    };
    for (const auto& c : cases) {
        Sdp sdp;
        if (c.side == Side::offer) sdp.direction = "a=sendonly";
        c.change(sdp);
        std::string text = sdp.text();
        if (std::string(c.name) == "LF line ends") {
            std::erase(text, '\r');
        }
        EXPECT_EQ(outcome(text, c.side, c.net), c.expected) << c.name;
    }
}

TEST(RemoteDescription, LengthIsCheckedBeforeParsing) {
    const std::string base = Sdp().text();
    const std::string padding_line_start = "a=x-padding:";
    std::string exact = base + padding_line_start;
    exact.append(kMaxSdpBytes - exact.size() - 2, 'p');
    exact += "\r\n";
    ASSERT_EQ(exact.size(), kMaxSdpBytes);
    EXPECT_EQ(outcome(exact, Side::answer, Net::lan), "");
    const std::string sdp_length = std::string("invalid: ") + kSdpLengthText;
    EXPECT_EQ(outcome(exact + "x", Side::answer, Net::lan), sdp_length);
    EXPECT_EQ(outcome("", Side::answer, Net::lan), sdp_length);
    EXPECT_EQ(outcome(std::string(kMaxSdpBytes + 1, '\x01'), Side::answer, Net::lan), sdp_length);
    EXPECT_EQ(outcome(base + "garbage\r\n", Side::answer, Net::lan), std::string("invalid: ") + kSdpMalformedText);
}

TEST(RemoteDescription, FingerprintTextAndPrivateAddresses) {
    Bytes32 lower = parse_sha256_fingerprint("sha-256", "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:"
                                                        "01:23:45:67:89:ab:cd:ef:01:23:45:67:89");
    EXPECT_EQ(lower, parse_sha256_fingerprint("sha-256", kFingerprint));
    EXPECT_EQ(lower[0], 0xab);
    EXPECT_EQ(lower[31], 0x89);
    EXPECT_THROW(parse_sha256_fingerprint("sha-256", kFingerprint + ":"), std::runtime_error);
    EXPECT_THROW(parse_sha256_fingerprint("sha-256", kFingerprint.substr(0, 94) + "G"), std::runtime_error);
    EXPECT_THROW(parse_sha256_fingerprint("", ""), std::runtime_error);

    for (const char* yes : {"127.0.0.1", "10.0.0.1", "192.168.1.1", "172.16.0.1", "172.31.255.1"}) {
        EXPECT_TRUE(is_private_ipv4(yes)) << yes;
    }
    for (const char* no : {"172.32.0.1", "172.15.0.1", "172.1", "172.", "192.169.0.1", "11.0.0.1", "1.127.0.0"}) {
        EXPECT_FALSE(is_private_ipv4(no)) << no;
    }
}

}  // namespace
}  // namespace remote::peer
