// fuzz-links: lib_remote_input
// The allowed-user file's bytes: a uid is taken only from plain decimal
// digits with at most one trailing newline, and the bound holds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "remote/input/service_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::input;
    const AllowedUser user = parse_allowed_user(std::span(data, size));
    if (user.status == 234) {
        if (size <= kAllowedUserBound) __builtin_trap();
        return 0;
    }
    if (size > kAllowedUserBound) __builtin_trap();
    if (user.status == 1337) return 0;
    if (user.status != 0) __builtin_trap();
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string digits = std::to_string(user.uid);
    // Leading zeros are allowed; the value must be the digits' value.
    if (text.size() < digits.size() || text.substr(text.size() - digits.size()) != digits) __builtin_trap();
    for (std::size_t i = 0; i + digits.size() < text.size(); ++i) {
        if (text[i] != '0') __builtin_trap();
    }
    return 0;
}
