// fuzz-links: lib_remote_lan
// The peer's session description text through the certificate fingerprint parser.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "remote/lan/sdp_fingerprint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)remote::lan::parse_sdp_fingerprint(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {}
    return 0;
}
