// fuzz-links: lib_remote_identity
// The device-key file reader on arbitrary file contents: header checks, the
// protected blob under a fixed user key, then the private-key record checks
// and import. Bytes that open under the fixed key reach the record import,
// which is also fed the raw input directly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "remote/identity/device_identity.hpp"
#include "remote/identity/user_protection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::identity;
    static const std::vector<std::uint8_t> key(kUserKeySize, 0x5A);
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const auto blob = device_key_blob(bytes);
        SecretBytes record;
        if (open_user_blob(key, blob, device_key_entropy(), record)) (void)import_private_key_record(record.span());
    } catch (const std::runtime_error&) {}
    try {
        (void)import_private_key_record(bytes);
    } catch (const std::runtime_error&) {}
    return 0;
}
