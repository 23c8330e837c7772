#include "remote/common/text.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "remote/common/errors.hpp"

namespace remote {

namespace {
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";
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

}  // namespace remote

namespace remote::lan {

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

}  // namespace remote::lan
