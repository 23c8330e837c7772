#pragma once
// The host side of the LAN candidates fuzz target and its seeds: the offer
// the pool sends and the check it runs on an answer, with the real proof
// verification. The digest the answer's sender must sign binds the offer's
// key, the answer's key and the answer's description, as the host's does.

#include <cstdint>
#include <optional>

#include "remote/identity/device_code.hpp"
#include "remote/identity/p256.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/signal_message.hpp"

namespace fuzz_lan {

inline remote::lan::SignalMessage candidate_offer() {
    remote::lan::SignalMessage m;
    m.kind = remote::lan::kSignalOffer;
    m.session_id.fill(0x11);
    m.nonce.fill(0x22);
    m.width = 1920;
    m.height = 1080;
    m.frame_rate = 60;
    m.profile_level_id = 0x42C033;
    m.session_description = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=sendonly\r\n";
    m.public_key.fill(0x33);
    return m;
}

// What the answer's sender must sign.
inline remote::identity::Digest candidate_digest(const remote::lan::SignalMessage& answer) {
    const std::string& sdp = answer.session_description;
    const remote::identity::Digest transcript =
        remote::identity::sha256({reinterpret_cast<const std::uint8_t*>(sdp.data()), sdp.size()});
    return remote::identity::authentication_digest(false, transcript, candidate_offer().public_key, answer.public_key);
}

// An answer for the offer's session goes on to the proofs; the sender's
// proof is checked by the real verification.
inline std::optional<remote::lan::LanProofExchange> check_candidate(const remote::lan::SignalMessage& answer) {
    if (answer.kind != remote::lan::kSignalAnswer || answer.session_id != candidate_offer().session_id) {
        return std::nullopt;
    }
    remote::lan::LanProofExchange exchange;
    exchange.own.fill(0x5C);
    exchange.verifies = [key = answer.public_key,
                         digest = candidate_digest(answer)](const remote::identity::Signature& theirs) {
        return remote::identity::verify_signature(key, digest, theirs);
    };
    return exchange;
}

}  // namespace fuzz_lan
