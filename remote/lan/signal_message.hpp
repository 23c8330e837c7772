#pragma once
// The offer or answer of one session as both signaling transports carry it,
// and the byte layouts of the "RCLAN04" description and proof messages.
//
// Description message (big-endian): "RCLAN04\0", kind u8, width, height,
// frame rate, profile-level-id (u32 each), session id (32), nonce (32),
// description length n (u32, 1..131072), public key (64), then n bytes of
// session description without any zero byte. Proof message: "RCLAN04\0" and
// the 64-byte device proof (P-256 signature r then s).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/common/bytes.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/p256.hpp"

namespace remote::lan {

inline constexpr std::uint8_t kSignalOffer = 1;
inline constexpr std::uint8_t kSignalAnswer = 2;

inline constexpr std::string_view kLanSignalMagic{"RCLAN04\0", 8};
inline constexpr std::size_t kLanDescriptionHeaderSize = 157;
inline constexpr std::size_t kLanProofSize = 72;
inline constexpr std::size_t kDeviceProofSize = 64;
inline constexpr std::uint32_t kMaxSignalDescription = 131072;

// Texts of the description and proof checks.
inline constexpr std::string_view kSdpContractText = "SDP exceeds signaling contract";
inline constexpr std::string_view kUnknownLanMessageText = "Unknown LAN signaling protocol or message kind";
inline constexpr std::string_view kSdpLengthText = "SDP length exceeds LAN limit";
inline constexpr std::string_view kSdpNulText = "NUL in SDP";
inline constexpr std::string_view kProofVersionText = "Invalid device proof version";

struct SignalMessage {
    std::uint8_t kind = 0;  // kSignalOffer from the host, kSignalAnswer from the viewer
    Bytes32 session_id{};
    Bytes32 nonce{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frame_rate = 0;
    std::uint32_t profile_level_id = 0;
    std::string session_description;
    identity::PublicKey public_key{};

    bool operator==(const SignalMessage&) const = default;
};

// The 81 bytes both signaling transports carry in the same order: kind,
// width, height, frame rate, profile-level id (u32 big-endian each), session
// id and nonce.
inline constexpr std::size_t kSignalFieldsSize = 81;
void write_signal_fields(ByteWriter& out, const SignalMessage& message);
void read_signal_fields(ByteReader& in, SignalMessage& message);

// The whole description message. Throws std::invalid_argument
// kSdpContractText for an empty or too long description or one holding a
// zero byte.
std::vector<std::uint8_t> encode_lan_description(const SignalMessage& message);

// Checks a received 157-byte header (magic and kind, then length) and returns
// the message without its description; `sdp_length` receives n.
SignalMessage decode_lan_description_header(std::span<const std::uint8_t, kLanDescriptionHeaderSize> header,
                                            std::uint32_t& sdp_length);

// Checks the received description bytes (no zero byte) and stores them.
void attach_lan_description(SignalMessage& message, std::span<const std::uint8_t> sdp);

std::array<std::uint8_t, kLanProofSize> encode_lan_proof(const identity::Signature& proof);
// Checks the magic and returns the 64 proof bytes as they are.
identity::Signature decode_lan_proof(std::span<const std::uint8_t, kLanProofSize> message);

}  // namespace remote::lan
