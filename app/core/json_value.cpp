#include "app/core/json_value.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/core/failure.hpp"
#include "toolkit/standard_codec.hpp"

namespace app {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::ValueKind;

constexpr int kDepthLimit = static_cast<int>(toolkit::kMaxDepth);

// Thrown from the parser callback to stop at the first container too deep.
struct TooDeep {};

[[noreturn]] void refuse(std::string_view message) { throw FormatFailure(std::string(message)); }

bool isContainer(const Json& value) { return value.is_array() || value.is_object(); }

EncodableValue fromJsonAt(const Json& value, int depth) {
    if (isContainer(value) && depth >= kDepthLimit) refuse(kJsonValueText);
    switch (value.type()) {
    case Json::value_t::null: return EncodableValue();
    case Json::value_t::boolean: return EncodableValue(value.get<bool>());
    case Json::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        if (number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max()) {
            return EncodableValue(static_cast<int>(number));
        }
        return EncodableValue(static_cast<long long>(number));
    }
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            return EncodableValue(static_cast<int>(number));
        }
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return EncodableValue(static_cast<long long>(number));
        }
        refuse(kJsonValueText);
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) refuse(kJsonValueText);
        return EncodableValue(number);
    }
    case Json::value_t::string: return EncodableValue(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
        const auto& bytes = value.get_binary();
        return EncodableValue(EncodableValue::Bytes(bytes.begin(), bytes.end()));
    }
    case Json::value_t::array: {
        EncodableList list;
        list.reserve(value.size());
        for (const auto& item : value) list.push_back(fromJsonAt(item, depth + 1));
        return EncodableValue(std::move(list));
    }
    case Json::value_t::object: {
        EncodableMap map;
        for (const auto& [key, item] : value.items()) map.insert_or_assign(key, fromJsonAt(item, depth + 1));
        return EncodableValue(std::move(map));
    }
    case Json::value_t::discarded: break;
    }
    refuse(kJsonValueText);
}

Json toJsonAt(const EncodableValue& value, int depth) {
    const ValueKind kind = value.kind();
    if ((kind == ValueKind::list || kind == ValueKind::map) && depth >= kDepthLimit) refuse(kJsonValueText);
    switch (kind) {
    case ValueKind::null: return Json();
    case ValueKind::boolean: return Json(value.get<bool>());
    case ValueKind::int32: return Json(static_cast<std::int64_t>(value.get<std::int32_t>()));
    case ValueKind::int64: return Json(value.get<std::int64_t>());
    case ValueKind::float64: {
        const double number = value.get<double>();
        if (!std::isfinite(number)) refuse(kJsonValueText);
        return Json(number);
    }
    case ValueKind::string: return Json(value.get<std::string>());
    case ValueKind::bytes: return Json::binary(Json::binary_t::container_type(value.get<EncodableValue::Bytes>()));
    case ValueKind::list: {
        Json array = Json::array();
        for (const auto& item : value.get<EncodableList>()) array.push_back(toJsonAt(item, depth + 1));
        return array;
    }
    case ValueKind::map: {
        Json object = Json::object();
        for (const auto& [key, item] : value.get<EncodableMap>()) object[key] = toJsonAt(item, depth + 1);
        return object;
    }
    }
    refuse(kJsonValueText);
}

int jsonDepth(const Json& value, int depth) {
    if (!isContainer(value)) return depth;
    if (depth >= kDepthLimit) refuse(kJsonValueText);
    int deepest = depth + 1;
    for (const auto& item : value) deepest = std::max(deepest, jsonDepth(item, depth + 1));
    return deepest;
}

}  // namespace

Json parseJson(std::string_view text) {
    const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= kDepthLimit) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit, true, false);
    } catch (const TooDeep&) {
        refuse(kJsonDepthText);
    } catch (const nlohmann::json::exception&) {
        refuse(kJsonSyntaxText);
    }
}

std::string dumpJson(const Json& value) {
    jsonDepth(value, 0);
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        refuse(kJsonValueText);
    }
}

EncodableValue fromJson(const Json& value) { return fromJsonAt(value, 0); }

Json toJson(const EncodableValue& value) { return toJsonAt(value, 0); }

const EncodableMap& asMap(const EncodableValue& value, std::string_view message) {
    if (const auto* map = value.get_if<EncodableMap>()) return *map;
    refuse(message);
}

const EncodableValue* field(const EncodableMap& map, std::string_view key) { return map.find_value(key); }

std::optional<std::string> optionalText(const EncodableMap& map, std::string_view key, std::string_view message) {
    const EncodableValue* value = map.find_value(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* text = value->get_if<std::string>()) return *text;
    refuse(message);
}

std::optional<std::int64_t> optionalInteger(const EncodableMap& map, std::string_view key, std::string_view message) {
    const EncodableValue* value = map.find_value(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* small = value->get_if<std::int32_t>()) return *small;
    if (const auto* large = value->get_if<std::int64_t>()) return *large;
    refuse(message);
}

std::optional<bool> optionalBool(const EncodableMap& map, std::string_view key, std::string_view message) {
    const EncodableValue* value = map.find_value(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* flag = value->get_if<bool>()) return *flag;
    refuse(message);
}

std::string textOr(const EncodableMap& map, std::string_view key, std::string_view fallback) {
    const EncodableValue* value = map.find_value(key);
    if (value != nullptr) {
        if (const auto* text = value->get_if<std::string>()) return *text;
    }
    return std::string(fallback);
}

std::int64_t integerOr(const EncodableMap& map, std::string_view key, std::int64_t fallback) {
    const EncodableValue* value = map.find_value(key);
    if (value == nullptr) return fallback;
    if (const auto* small = value->get_if<std::int32_t>()) return *small;
    if (const auto* large = value->get_if<std::int64_t>()) return *large;
    return fallback;
}

bool boolOr(const EncodableMap& map, std::string_view key, bool fallback) {
    const EncodableValue* value = map.find_value(key);
    if (value == nullptr) return fallback;
    if (const auto* flag = value->get_if<bool>()) return *flag;
    return fallback;
}

const Json& jsonObject(const Json& value, std::string_view message) {
    if (!value.is_object()) refuse(message);
    return value;
}

const Json* jsonField(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> jsonOptionalText(const Json& object, std::string_view key, std::string_view message) {
    const Json* value = jsonField(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) refuse(message);
    return value->get<std::string>();
}

std::optional<std::int64_t> jsonOptionalInteger(const Json& object, std::string_view key, std::string_view message) {
    const Json* value = jsonField(object, key);
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
    }
    refuse(message);
}

std::optional<bool> jsonOptionalBool(const Json& object, std::string_view key, std::string_view message) {
    const Json* value = jsonField(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_boolean()) refuse(message);
    return value->get<bool>();
}

}  // namespace app
