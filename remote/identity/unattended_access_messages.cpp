#include "remote/identity/unattended_access_messages.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace remote::identity {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'R', 'A', '1'};

bool payload_fits(std::uint8_t kind, std::span<const std::uint8_t> payload) noexcept {
    switch (kind) {
    case kUnattendedHostStatus: return payload.size() == 1 && payload[0] <= 1;
    case kUnattendedPassword: return !payload.empty() && payload.size() <= kMaxUnattendedPayload;
    case kUnattendedResult: return payload.size() == 1 && payload[0] <= 3;
    default: return false;
    }
}

[[noreturn]] void invalid(std::string_view text) { throw std::invalid_argument(std::string(text)); }

}  // namespace

SecretBytes encode_unattended_message(std::uint8_t kind, const remote::Bytes32& binding,
                                      std::span<const std::uint8_t> payload) {
    if (!payload_fits(kind, payload)) invalid(kUnattendedInvalidText);
    SecretBytes out(kUnattendedHeaderSize + payload.size());
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out.data()[4] = kind;
    std::memcpy(out.data() + 5, binding.data(), binding.size());
    std::memcpy(out.data() + kUnattendedHeaderSize, payload.data(), payload.size());
    return out;
}

UnattendedMessage decode_unattended_message(std::span<const std::uint8_t> message, const remote::Bytes32& binding) {
    if (message.size() <= kUnattendedHeaderSize || message.size() - kUnattendedHeaderSize > kMaxUnattendedPayload) {
        invalid(kUnattendedUnboundText);
    }
    if (!std::equal(std::begin(kMagic), std::end(kMagic), message.begin()) ||
        !std::equal(binding.begin(), binding.end(), message.begin() + 5)) {
        invalid(kUnattendedUnboundText);
    }
    UnattendedMessage decoded{message[4], message.subspan(kUnattendedHeaderSize)};
    if (!payload_fits(decoded.kind, decoded.payload)) invalid(kUnattendedInvalidText);
    return decoded;
}

bool offers_unattended_access(std::string_view description) {
    static const std::string needle = std::string(kUnattendedCapabilityLine) + "\r\n";
    if (description.size() < needle.size()) return false;
    const std::size_t at = description.find(needle);
    return at != std::string_view::npos && (at == 0 || description[at - 1] == '\n');
}

}  // namespace remote::identity
