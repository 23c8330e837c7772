#include "remote/common/text.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

#include "remote/common/errors.hpp"

namespace remote {

namespace {
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}
}  // namespace

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20) {
            out += "\\u00";
            out.push_back(kLowerDigits[byte >> 4]);
            out.push_back(kLowerDigits[byte & 0x0F]);
        } else if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
    return out;
}

std::ptrdiff_t utf8_scalar_count(std::span<const std::uint8_t> bytes) noexcept {
    std::ptrdiff_t count = 0;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra;
        std::uint32_t min_value;
        std::uint32_t value;
        if (lead < 0x80) {
            ++i;
            ++count;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, min_value = 0x80, value = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, min_value = 0x800, value = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, min_value = 0x10000, value = lead & 0x07;
        } else {
            return -1;  // continuation byte, C0/C1 or F5..FF
        }
        if (n - i <= extra) return -1;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t cont = bytes[i + k];
            if ((cont & 0xC0) != 0x80) return -1;
            value = (value << 6) | (cont & 0x3F);
        }
        if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
        i += extra + 1;
        ++count;
    }
    return count;
}

std::string base64_encode(std::string_view bytes, bool url_safe, bool pad) {
    const char* alphabet = url_safe ? kUrlAlphabet : kStdAlphabet;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[v >> shift & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (rest == 2) out += alphabet[v >> 6 & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char ch : text) {
        const char* found = std::char_traits<char>::find(kUrlAlphabet, 64, ch);
        if (!found) return std::nullopt;
        buffer = (buffer << 6 | static_cast<unsigned>(found - kUrlAlphabet)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(buffer >> bits & 0xFF);
        }
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += ch;
        } else {
            out += '%';
            out += kUpperDigits[byte >> 4];
            out += kUpperDigits[byte & 15];
        }
    }
    return out;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (text[i] == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        out.emplace_back(percent_decode(pair.substr(0, eq), true),
                         eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
    }
    return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kLowerDigits[data[i] >> 4];
        out[2 * i + 1] = kLowerDigits[data[i] & 0x0F];
    }
    return out;
}

std::vector<std::uint8_t> parse_hex_exact(std::string_view text, std::size_t count) {
    if (text.size() != count * 2) throw std::invalid_argument("Invalid hex field length");
    auto digit = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        throw std::invalid_argument("Invalid hex field");
    };
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        out[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return out;
}

std::string hex_upper_grouped(const Bytes32& value, bool grouped) {
    std::string out;
    out.reserve(71);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (grouped && i != 0 && i % 4 == 0) out.push_back(' ');
        out.push_back(kUpperDigits[value[i] >> 4]);
        out.push_back(kUpperDigits[value[i] & 0x0F]);
    }
    return out;
}

Bytes32 random_32_bytes() {
    Bytes32 out{};
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            remote::throw_errno_failure("System random generator", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

}  // namespace remote
