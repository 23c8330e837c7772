#pragma once
// Reading the argument map of a call on "remote.lan_media". Integers are the
// codec's 32-bit values (a 64-bit value is the wrong kind), except the control
// "generation", which may be either and must not be negative; doubles must be
// doubles. A value of the wrong kind raises toolkit::BadVariantAccess ("bad
// variant access"); a missing required key "Missing LAN argument: <key>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/encodable_value.hpp"
#include "toolkit/standard_codec.hpp"

namespace remote::viewer {

inline constexpr std::string_view kMissingLanArgumentText = "Missing LAN argument: ";
inline constexpr std::string_view kInvalidGenerationText = "Invalid control request generation";

// The call's argument value as a map; any other value, null included, is the
// wrong kind.
const toolkit::EncodableMap& lan_arguments(const toolkit::MethodCall& call);

// The value of a required key; "Missing LAN argument: <key>" when absent.
const toolkit::EncodableValue& lan_required(const toolkit::EncodableMap& arguments, std::string_view key);

std::int32_t lan_int(const toolkit::EncodableMap& arguments, std::string_view key);
std::optional<std::int32_t> lan_optional_int(const toolkit::EncodableMap& arguments, std::string_view key);
bool lan_bool(const toolkit::EncodableMap& arguments, std::string_view key);
std::optional<bool> lan_optional_bool(const toolkit::EncodableMap& arguments, std::string_view key);
double lan_double(const toolkit::EncodableMap& arguments, std::string_view key);
const std::string& lan_text(const toolkit::EncodableMap& arguments, std::string_view key);
// The empty text when absent.
std::string lan_optional_text(const toolkit::EncodableMap& arguments, std::string_view key);
// "generation": 32- or 64-bit, not negative.
std::uint64_t lan_generation(const toolkit::EncodableMap& arguments);

}  // namespace remote::viewer
