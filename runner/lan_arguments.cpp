#include "runner/lan_arguments.hpp"

#include <stdexcept>

namespace remote::viewer {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

const EncodableMap& lan_arguments(const toolkit::MethodCall& call) { return call.arguments.get<EncodableMap>(); }

const EncodableValue& lan_required(const EncodableMap& arguments, std::string_view key) {
    const EncodableValue* value = arguments.find_value(key);
    if (value == nullptr) throw std::invalid_argument(std::string(kMissingLanArgumentText) + std::string(key));
    return *value;
}

std::int32_t lan_int(const EncodableMap& arguments, std::string_view key) {
    return lan_required(arguments, key).get<std::int32_t>();
}

std::optional<std::int32_t> lan_optional_int(const EncodableMap& arguments, std::string_view key) {
    const EncodableValue* value = arguments.find_value(key);
    if (value == nullptr) return std::nullopt;
    return value->get<std::int32_t>();
}

bool lan_bool(const EncodableMap& arguments, std::string_view key) { return lan_required(arguments, key).get<bool>(); }

std::optional<bool> lan_optional_bool(const EncodableMap& arguments, std::string_view key) {
    const EncodableValue* value = arguments.find_value(key);
    if (value == nullptr) return std::nullopt;
    return value->get<bool>();
}

double lan_double(const EncodableMap& arguments, std::string_view key) {
    return lan_required(arguments, key).get<double>();
}

const std::string& lan_text(const EncodableMap& arguments, std::string_view key) {
    return lan_required(arguments, key).get<std::string>();
}

std::string lan_optional_text(const EncodableMap& arguments, std::string_view key) {
    const EncodableValue* value = arguments.find_value(key);
    if (value == nullptr) return {};
    return value->get<std::string>();
}

std::uint64_t lan_generation(const EncodableMap& arguments) {
    const std::int64_t generation = lan_required(arguments, "generation").long_value();
    if (generation < 0) throw std::invalid_argument(std::string(kInvalidGenerationText));
    return static_cast<std::uint64_t>(generation);
}

}  // namespace remote::viewer
