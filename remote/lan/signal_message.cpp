#include "remote/lan/signal_message.hpp"

#include <algorithm>
#include <stdexcept>

namespace remote::lan {

namespace {

void append_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

bool magic_matches(const std::uint8_t* p) noexcept {
    return std::equal(kLanSignalMagic.begin(), kLanSignalMagic.end(), p,
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool holds_zero_byte(std::span<const std::uint8_t> bytes) noexcept {
    return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end();
}

}  // namespace

void append_u32_be(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::uint32_t read_u32_be(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

void append_signal_fields(std::vector<std::uint8_t>& out, const SignalMessage& message) {
    out.push_back(message.kind);
    append_u32_be(out, message.width);
    append_u32_be(out, message.height);
    append_u32_be(out, message.frame_rate);
    append_u32_be(out, message.profile_level_id);
    append_bytes(out, message.session_id);
    append_bytes(out, message.nonce);
}

void read_signal_fields(const std::uint8_t* p, SignalMessage& message) noexcept {
    message.kind = p[0];
    message.width = read_u32_be(p + 1);
    message.height = read_u32_be(p + 5);
    message.frame_rate = read_u32_be(p + 9);
    message.profile_level_id = read_u32_be(p + 13);
    std::copy_n(p + 17, 32, message.session_id.begin());
    std::copy_n(p + 49, 32, message.nonce.begin());
}

std::vector<std::uint8_t> encode_lan_description(const SignalMessage& message) {
    const auto sdp = std::span(reinterpret_cast<const std::uint8_t*>(message.session_description.data()),
                               message.session_description.size());
    if (sdp.empty() || sdp.size() > kMaxSignalDescription || holds_zero_byte(sdp)) {
        throw std::invalid_argument(std::string(kSdpContractText));
    }
    std::vector<std::uint8_t> out;
    out.reserve(kLanDescriptionHeaderSize + sdp.size());
    out.insert(out.end(), kLanSignalMagic.begin(), kLanSignalMagic.end());
    append_signal_fields(out, message);
    append_u32_be(out, static_cast<std::uint32_t>(sdp.size()));
    append_bytes(out, message.public_key);
    append_bytes(out, sdp);
    return out;
}

SignalMessage decode_lan_description_header(std::span<const std::uint8_t, kLanDescriptionHeaderSize> header,
                                            std::uint32_t& sdp_length) {
    const std::uint8_t* p = header.data();
    if (!magic_matches(p) || (p[8] != kSignalOffer && p[8] != kSignalAnswer)) {
        throw std::invalid_argument(std::string(kUnknownLanMessageText));
    }
    const std::uint32_t length = read_u32_be(p + 89);
    if (length == 0 || length > kMaxSignalDescription) throw std::invalid_argument(std::string(kSdpLengthText));
    SignalMessage message;
    read_signal_fields(p + 8, message);
    std::copy_n(p + 93, 64, message.public_key.begin());
    sdp_length = length;
    return message;
}

void attach_lan_description(SignalMessage& message, std::span<const std::uint8_t> sdp) {
    if (holds_zero_byte(sdp)) throw std::invalid_argument(std::string(kSdpNulText));
    message.session_description.assign(reinterpret_cast<const char*>(sdp.data()), sdp.size());
}

std::array<std::uint8_t, kLanProofSize> encode_lan_proof(const identity::Signature& proof) {
    std::array<std::uint8_t, kLanProofSize> out{};
    std::copy(kLanSignalMagic.begin(), kLanSignalMagic.end(), out.begin());
    std::copy(proof.begin(), proof.end(), out.begin() + 8);
    return out;
}

identity::Signature decode_lan_proof(std::span<const std::uint8_t, kLanProofSize> message) {
    if (!magic_matches(message.data())) throw std::invalid_argument(std::string(kProofVersionText));
    identity::Signature proof{};
    std::copy_n(message.data() + 8, proof.size(), proof.begin());
    return proof;
}

}  // namespace remote::lan
