#include "remote/lan/sdp_fingerprint.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace remote::lan {

namespace {

constexpr std::string_view kFingerprintPrefix = "a=fingerprint:";
constexpr std::string_view kSha256Prefix = "a=fingerprint:sha-256 ";
constexpr std::size_t kFingerprintTextSize = 95;

[[noreturn]] void fail(std::string_view text) { throw std::invalid_argument(std::string(text)); }

int hex_value(char ch) noexcept {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

Bytes32 parse_fingerprint_value(std::string_view text) {
    if (text.size() != kFingerprintTextSize) fail(kFingerprintLengthText);
    Bytes32 out{};
    for (std::size_t i = 0; i < kFingerprintTextSize; ++i) {
        if (i % 3 == 2) {
            if (text[i] != ':') fail(kFingerprintSeparatorText);
            continue;
        }
        const int digit = hex_value(text[i]);
        if (digit < 0) fail(kFingerprintDigitText);
        auto& byte = out[i / 3];
        byte = static_cast<std::uint8_t>(byte << 4 | digit);
    }
    return out;
}

}  // namespace

Bytes32 parse_sdp_fingerprint(std::string_view sdp) {
    std::optional<Bytes32> found;
    std::size_t start = 0;
    while (start <= sdp.size()) {
        const std::size_t end = sdp.find('\n', start);
        std::string_view line = sdp.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(kFingerprintPrefix)) {
            if (!line.starts_with(kSha256Prefix)) fail(kFingerprintNotSha256Text);
            const Bytes32 value = parse_fingerprint_value(line.substr(kSha256Prefix.size()));
            if (!found) {
                found = value;
            } else if (*found != value) {
                fail(kFingerprintConflictText);
            }
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!found) fail(kFingerprintMissingText);
    return *found;
}

}  // namespace remote::lan
