// fuzz-links: lib_remote_lan
// Peer bytes of a "ZCR1" cursor message: the reader must never read outside
// the message, and whatever it accepts must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "remote/lan/remote_cursor_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    Bytes32 binding{};
    binding.fill(0xA5);
    // The first input byte is a control byte: bit 0 set writes the right magic
    // and binding into the message, so the later checks are reached.
    if (size == 0) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 1) != 0 && bytes.size() >= 36) {
        std::copy_n("ZCR1", 4, bytes.begin());
        std::copy(binding.begin(), binding.end(), bytes.begin() + 4);
    }
    // Mostly start just below the message's own sequence number.
    std::uint32_t last = 0;
    if (bytes.size() >= 40) {
        last = std::uint32_t(bytes[36]) | std::uint32_t(bytes[37]) << 8 | std::uint32_t(bytes[38]) << 16 |
               std::uint32_t(bytes[39]) << 24;
        if ((data[0] & 2) != 0) last -= 1;
    }
    const std::uint32_t before = last;
    try {
        const RemoteCursor cursor = decode_cursor(bytes, binding, last);
        if (last != before + 1) __builtin_trap();
        if (encode_cursor(binding, last, cursor) != bytes) __builtin_trap();
    } catch (const std::invalid_argument&) {
        if (last != before) __builtin_trap();
    }
    return 0;
}
