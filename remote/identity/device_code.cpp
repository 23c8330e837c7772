#include "remote/identity/device_code.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace remote::identity {

namespace {

// Fixed for every build: both peers hash the same label.
constexpr std::string_view kAuthenticationLabel = "zerav device authentication 1";
static_assert(kAuthenticationLabel.size() == 29);

int alphabet_index(char ch) noexcept {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= '2' && ch <= '7') return 26 + (ch - '2');
    return -1;
}

}  // namespace

std::string device_code(const PublicKey& key) {
    const Digest h = sha256(key);
    std::string code;
    code.reserve(kDeviceCodeLength);
    // 128 bits, most significant first: 25 groups of 5, then 3 bits + 2 zero bits.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (int i = 0; i < 16; ++i) {
        buffer = (buffer << 8) | h[static_cast<std::size_t>(i)];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            code.push_back(kDeviceCodeAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    code.push_back(kDeviceCodeAlphabet[(buffer << (5 - bits)) & 0x1F]);
    return code;
}

std::string normalize_device_code(std::string_view text) {
    std::string code;
    code.reserve(kDeviceCodeLength);
    for (char ch : text) {
        if (ch == ' ' || ch == '-') continue;
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        if (alphabet_index(ch) < 0 || code.size() == kDeviceCodeLength) {
            throw std::invalid_argument(std::string(kBadCodeCharactersText));
        }
        code.push_back(ch);
    }
    if (code.size() != kDeviceCodeLength || alphabet_index(code.back()) % 4 != 0) {
        throw std::invalid_argument(std::string(kBadCodeLengthText));
    }
    return code;
}

std::string normalize_entered_code(std::string_view text) {
    std::string compact;
    for (char ch : text) {
        if (ch != ' ' && ch != '-') compact.push_back(ch);
    }
    if (compact.size() == kNumericCodeLength && compact[0] >= '1' && compact[0] <= '9') {
        bool digits = true;
        for (char ch : compact) digits = digits && ch >= '0' && ch <= '9';
        if (digits) return compact;
    }
    return normalize_device_code(text);
}

std::string numeric_code(std::string_view code) {
    const std::string normalized = normalize_device_code(code);
    const Digest h = sha256(std::span(reinterpret_cast<const std::uint8_t*>(normalized.data()), normalized.size()));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | h[static_cast<std::size_t>(i)];
    return std::to_string(100000000ULL + v % 900000000ULL);
}

bool code_matches(const PublicKey& key, std::string_view entered) {
    const std::string e = normalize_entered_code(entered);
    const std::string d = device_code(key);
    return e == d || e == numeric_code(d);
}

Digest authentication_digest(bool signer_is_host, const Digest& transcript, const PublicKey& host_key,
                             const PublicKey& viewer_key) {
    std::array<std::uint8_t, 191> input{};
    auto out = input.begin();
    out = std::copy(kAuthenticationLabel.begin(), kAuthenticationLabel.end(), out);
    *out++ = signer_is_host ? 0x01 : 0x02;
    out = std::copy(transcript.begin(), transcript.end(), out);
    out = std::copy(host_key.begin(), host_key.end(), out);
    out = std::copy(viewer_key.begin(), viewer_key.end(), out);
    *out++ = 0x03;
    return sha256(input);
}

}  // namespace remote::identity
