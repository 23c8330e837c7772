// fuzz-links: lib_remote_identity
// The plaintext decoder of the stored access settings: whatever loads must
// serialise back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "remote/identity/access_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::identity;
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const AccessSettings settings = parse_access_settings(bytes);
        if (settings.trusted_devices.size() > kMaxTrustedDevices || settings.failed_attempts > kMaxFailedAttempts ||
            settings.lockout_until < 0) {
            __builtin_trap();
        }
        const SecretBytes again = serialize_access_settings(settings);
        if (!std::equal(bytes.begin(), bytes.end(), again.data(), again.data() + again.size())) __builtin_trap();
    } catch (const std::runtime_error&) {}
    return 0;
}
