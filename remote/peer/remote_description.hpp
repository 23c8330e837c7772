#pragma once
// The connection contract that a remote session description must meet before
// it is applied: ICE candidates, media entries, the H.264 format and the DTLS
// certificate fingerprint.
//
// The description is read by a small SDP reader of our own: lines end at line
// feeds (one carriage return before it is dropped), every non-empty line has
// the form "<letter>=<value>", and a line "m=..." begins a media entry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/common/text.hpp"

namespace remote::peer {

using Bytes32 = remote::Bytes32;

inline constexpr std::size_t kMaxSdpBytes = 131072;

inline constexpr const char* kSdpLengthText = "SDP length is outside the contract";
inline constexpr const char* kSdpMalformedText = "Remote SDP is malformed";
inline constexpr const char* kCandidateCountText = "ICE candidate count is outside the connection contract";
inline constexpr const char* kCandidateKindText = "Only negotiated numeric IPv4 UDP ICE candidates are accepted";
inline constexpr const char* kEntriesText = "Exactly one video track and one control channel are required";
inline constexpr const char* kH264ContractText = "Remote H.264 track does not match the negotiated contract";
inline constexpr const char* kOneVideoText = "Exactly one video track is required";
inline constexpr const char* kNoFingerprintText = "Remote SDP has no DTLS fingerprint";
inline constexpr const char* kFingerprintAlgorithmText = "A SHA-256 DTLS fingerprint is required";
inline constexpr const char* kFingerprintEncodingText = "Invalid SHA-256 DTLS fingerprint encoding";
inline constexpr const char* kFingerprintConflictText = "Conflicting DTLS fingerprints in the remote SDP";
inline constexpr const char* kAnswerSetupText = "An answer must take the DTLS role active or passive";

// What the remote side must have agreed to.
struct DescriptionContract {
    bool allow_public_candidates = false;  // server-reflexive candidates, public addresses, up to 16
    bool relays_configured = false;        // relayed candidates (only with public candidates)
    std::string profile_level_id;          // the six characters expected in the fmtp line
};

// Checks `sdp` as an offer (the host's, video send-only) or as an answer (the
// viewer's, video receive-only, each of its DTLS setup attributes "active"
// or "passive": the peer connection takes an answer that leaves the role
// open, fails on it and cannot take another) and gives the SHA-256 certificate fingerprint
// that every fingerprint line of it names. Throws std::invalid_argument for a
// broken contract and std::runtime_error for a fingerprint that is not one
// SHA-256 value, with the texts above.
Bytes32 validate_remote_description(std::string_view sdp, bool is_offer, const DescriptionContract& contract);

// "sha-256" (any case) and 32 colon-separated pairs of hex digits (either
// case). Throws std::runtime_error kFingerprintAlgorithmText or
// kFingerprintEncodingText.
Bytes32 parse_sha256_fingerprint(std::string_view algorithm, std::string_view value);

// True for dotted text that begins "127.", "10.", "192.168." or "172." with a
// decimal number from 16 to 31 and a ".".
bool is_private_ipv4(std::string_view address);

}  // namespace remote::peer
