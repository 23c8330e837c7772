// fuzz-links: lib_remote_identity
// Decoders of stored profile bytes: the recent-device list, the per-user
// protected blob (under a fixed key) and the device-code normalisation.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "remote/identity/device_code.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/user_protection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::identity;
    const std::span<const std::uint8_t> bytes(data, size);

    try {
        const auto entries = parse_recent_devices(bytes);
        // Whatever loads must serialise back to the same bytes.
        if (serialize_recent_devices(entries) != std::vector<std::uint8_t>(bytes.begin(), bytes.end()))
            __builtin_trap();
    } catch (const std::runtime_error&) {}

    static const std::vector<std::uint8_t> key(kUserKeySize, 0x5A);
    static const std::uint8_t entropy[] = {'e'};
    SecretBytes plain;
    (void)open_user_blob(key, bytes, entropy, plain);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const std::string code = normalize_entered_code(text);
        if (code.size() != kDeviceCodeLength && code.size() != kNumericCodeLength) __builtin_trap();
        if (code.size() == kDeviceCodeLength && numeric_code(code).size() != kNumericCodeLength) __builtin_trap();
    } catch (const std::invalid_argument&) {}
    return 0;
}
