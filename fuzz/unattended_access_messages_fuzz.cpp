// fuzz-links: lib_remote_identity
// The "ZRA1" decoder and the capability-line test on peer bytes. The first
// byte picks the binding the message is checked against: 0 the message's
// own (so the payload rules are reached), else a fixed one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "remote/identity/unattended_access_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::identity;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> message(data + 1, size - 1);
    remote::Bytes32 binding{};
    binding.fill(0xA5);
    if (data[0] == 0 && message.size() >= 37) std::copy(message.begin() + 5, message.begin() + 37, binding.begin());
    try {
        const UnattendedMessage decoded = decode_unattended_message(message, binding);
        if (decoded.payload.data() != message.data() + 37 || decoded.payload.size() != message.size() - 37) {
            __builtin_trap();
        }
        // Every decoded message encodes back to the same bytes.
        const SecretBytes again = encode_unattended_message(decoded.kind, binding, decoded.payload);
        if (again.size() != message.size() || !std::equal(message.begin(), message.end(), again.data())) {
            __builtin_trap();
        }
    } catch (const std::invalid_argument&) {}
    (void)offers_unattended_access(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
