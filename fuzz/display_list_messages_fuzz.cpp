// fuzz-links: lib_remote_lan
// Peer bytes of a "ZMO1" display list: the reader must never read outside the
// message, and whatever it accepts must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "remote/lan/display_list_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    Bytes32 binding{};
    binding.fill(0x3C);
    // The first input byte is a control byte: bit 0 set writes the right magic
    // and binding into the message, so the later checks are reached.
    if (size == 0) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 1) != 0 && bytes.size() >= 36) {
        std::copy_n("ZMO1", 4, bytes.begin());
        std::copy(binding.begin(), binding.end(), bytes.begin() + 4);
    }
    try {
        const auto displays = decode_display_list(bytes, binding);
        if (displays.empty() || displays.size() > kMaxDisplayDescriptors) __builtin_trap();
        if (encode_display_list(displays, binding) != bytes) __builtin_trap();
    } catch (const std::invalid_argument&) {}
    return 0;
}
