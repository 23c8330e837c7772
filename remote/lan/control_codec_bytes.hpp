#pragma once
// Little-endian field access shared by the optional-feature control codecs
// (cursor, display list, network budget, clipboard). Callers check lengths
// before reading.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::lan::codec {

inline void put_u16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
    return std::uint16_t(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Whether `bytes` holds at least `offset` + 36 bytes and carries `magic` at 0
// and `binding` at `offset`.
inline bool magic_and_binding_match(std::span<const std::uint8_t> bytes, std::string_view magic,
                                    std::size_t binding_offset, const Bytes32& binding) noexcept {
    if (bytes.size() < binding_offset + binding.size() || bytes.size() < magic.size()) return false;
    if (!std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return std::uint8_t(a) == b; })) {
        return false;
    }
    return std::equal(binding.begin(), binding.end(), bytes.begin() + std::ptrdiff_t(binding_offset));
}

inline void put_magic(std::uint8_t* p, std::string_view magic) noexcept {
    std::copy(magic.begin(), magic.end(), p);
}

}  // namespace remote::lan::codec
