#include "remote/lan/signal_message.hpp"

#include <algorithm>
#include <stdexcept>

namespace remote::lan {

namespace {

bool holds_zero_byte(std::span<const std::uint8_t> bytes) noexcept {
    return std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end();
}

}  // namespace

void write_signal_fields(ByteWriter& out, const SignalMessage& message) {
    out.u8(message.kind);
    out.u32_be(message.width);
    out.u32_be(message.height);
    out.u32_be(message.frame_rate);
    out.u32_be(message.profile_level_id);
    out.bytes(message.session_id);
    out.bytes(message.nonce);
}

void read_signal_fields(ByteReader& in, SignalMessage& message) {
    message.kind = in.u8();
    message.width = in.u32_be();
    message.height = in.u32_be();
    message.frame_rate = in.u32_be();
    message.profile_level_id = in.u32_be();
    in.copy_to(message.session_id);
    in.copy_to(message.nonce);
}

std::vector<std::uint8_t> encode_lan_description(const SignalMessage& message) {
    const auto sdp = std::span(reinterpret_cast<const std::uint8_t*>(message.session_description.data()),
                               message.session_description.size());
    if (sdp.empty() || sdp.size() > kMaxSignalDescription || holds_zero_byte(sdp)) {
        throw std::invalid_argument(std::string(kSdpContractText));
    }
    std::vector<std::uint8_t> out;
    out.reserve(kLanDescriptionHeaderSize + sdp.size());
    ByteWriter writer(out);
    writer.text(kLanSignalMagic);
    write_signal_fields(writer, message);
    writer.u32_be(static_cast<std::uint32_t>(sdp.size()));
    writer.bytes(message.public_key);
    writer.bytes(sdp);
    return out;
}

SignalMessage decode_lan_description_header(std::span<const std::uint8_t, kLanDescriptionHeaderSize> header,
                                            std::uint32_t& sdp_length) {
    // The span's fixed size holds every field, so no read here runs short.
    ByteReader reader(header, kUnknownLanMessageText);
    const bool magic_matches = reader.match(kLanSignalMagic);
    SignalMessage message;
    read_signal_fields(reader, message);
    if (!magic_matches || (message.kind != kSignalOffer && message.kind != kSignalAnswer)) {
        throw std::invalid_argument(std::string(kUnknownLanMessageText));
    }
    const std::uint32_t length = reader.u32_be();
    if (length == 0 || length > kMaxSignalDescription) throw std::invalid_argument(std::string(kSdpLengthText));
    reader.copy_to(message.public_key);
    sdp_length = length;
    return message;
}

void attach_lan_description(SignalMessage& message, std::span<const std::uint8_t> sdp) {
    if (holds_zero_byte(sdp)) throw std::invalid_argument(std::string(kSdpNulText));
    message.session_description.assign(reinterpret_cast<const char*>(sdp.data()), sdp.size());
}

std::array<std::uint8_t, kLanProofSize> encode_lan_proof(const identity::Signature& proof) {
    std::array<std::uint8_t, kLanProofSize> out{};
    ByteWriter writer{std::span<std::uint8_t>(out)};
    writer.text(kLanSignalMagic);
    writer.bytes(proof);
    return out;
}

identity::Signature decode_lan_proof(std::span<const std::uint8_t, kLanProofSize> message) {
    ByteReader reader(message, kProofVersionText);
    if (!reader.match(kLanSignalMagic)) throw std::invalid_argument(std::string(kProofVersionText));
    return reader.array<kDeviceProofSize>();
}

}  // namespace remote::lan
