// fuzz-links: lib_remote_engine
// Peer bytes of the "ZHR1" and "ZKS1" messages: the decoders must never read
// outside the message, and whatever they accept must encode back to the same
// bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "remote/engine/session_control_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::engine;
    using remote::Bytes32;
    Bytes32 binding{};
    binding.fill(0x3C);
    // The first input byte is a control byte: bit 0 chooses the message, bit 1
    // writes the right magic and binding, so the later checks are reached.
    if (size == 0) return 0;
    const bool system_keys = (data[0] & 1) != 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((data[0] & 2) != 0 && bytes.size() >= 36) {
        std::copy_n(system_keys ? "ZKS1" : "ZHR1", 4, bytes.begin());
        std::copy(binding.begin(), binding.end(), bytes.begin() + 4);
    }
    std::vector<std::uint8_t> again;
    try {
        if (system_keys) {
            encode_system_key_message(again, binding, decode_system_key_message(bytes, binding));
        } else {
            encode_host_restore_message(again, binding, decode_host_restore_message(bytes, binding));
        }
    } catch (const std::runtime_error&) {
        return 0;
    }
    if (again != bytes) __builtin_trap();
    return 0;
}
