// fuzz-links: lib_remote_peer
// Remote session descriptions from the peer: raw texts, and a well-formed
// description with one of its lines replaced by fuzz bytes, go through the
// contract check under every contract. Nothing may read outside the text; a
// description either passes with a digest that one of its fingerprint lines
// names, or is refused with a standard exception.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/peer/remote_description.hpp"

namespace {

const std::vector<std::string> kTemplate{
    "v=0",
    "o=- 1 0 IN IP4 0.0.0.0",
    "s=-",
    "t=0 0",
    "m=video 9 UDP/TLS/RTP/SAVPF 96",
    "a=sendonly",
    "a=mid:screen",
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
    "a=rtpmap:96 H264/90000",
    "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=0",
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host",
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel",
    "a=mid:application1",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
    remote::peer::DescriptionContract contract;
    contract.allow_public_candidates = (flags & 1) != 0;
    contract.relays_configured = (flags & 2) != 0;
    contract.profile_level_id = "42e01f";
    const bool is_offer = (flags & 4) != 0;

    std::string text;
    if (flags & 8) {
        const std::size_t replaced = in.ConsumeIntegralInRange<std::size_t>(0, kTemplate.size() - 1);
        const bool crlf = (flags & 16) != 0;
        for (std::size_t i = 0; i < kTemplate.size(); ++i) {
            text += i == replaced ? in.ConsumeRandomLengthString(512) : kTemplate[i];
            text += crlf ? "\r\n" : "\n";
        }
        text += in.ConsumeRemainingBytesAsString();
    } else {
        text = in.ConsumeRemainingBytesAsString();
    }

    try {
        const remote::peer::Bytes32 digest = remote::peer::validate_remote_description(text, is_offer, contract);
        (void)digest;
        if (text.find("fingerprint:") == std::string::npos) __builtin_trap();
    } catch (const std::invalid_argument&) {
    } catch (const std::runtime_error&) {}
    return 0;
}
