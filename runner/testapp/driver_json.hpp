#pragma once
// The JSON form of channel values between the driver app and its test
// client: strings, booleans, null, lists and text-keyed maps as themselves
// (a map inside {"map": {...}}), and every number tagged with its kind so
// that int32, int64 and double stay apart: {"i32": 5}, {"i64": "5"},
// {"f64": 1.5}; bytes as {"bytes": "<hex>"}.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "toolkit/encodable_value.hpp"

namespace runner::testing {

inline nlohmann::json to_json(const toolkit::EncodableValue& value) {
    using toolkit::ValueKind;
    switch (value.kind()) {
    case ValueKind::null: return nullptr;
    case ValueKind::boolean: return value.get<bool>();
    case ValueKind::int32: return {{"i32", value.get<std::int32_t>()}};
    case ValueKind::int64: return {{"i64", std::to_string(value.get<std::int64_t>())}};
    case ValueKind::float64: return {{"f64", value.get<double>()}};
    case ValueKind::string: return value.get<std::string>();
    case ValueKind::bytes: {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (std::uint8_t b : value.get<toolkit::EncodableValue::Bytes>()) {
            hex.push_back(kHex[b >> 4]);
            hex.push_back(kHex[b & 15]);
        }
        return {{"bytes", hex}};
    }
    case ValueKind::list: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : value.get<toolkit::EncodableList>()) out.push_back(to_json(item));
        return out;
    }
    case ValueKind::map: {
        nlohmann::json map = nlohmann::json::object();
        for (const auto& [key, item] : value.get<toolkit::EncodableMap>()) map[key] = to_json(item);
        return {{"map", map}};
    }
    }
    return nullptr;
}

inline toolkit::EncodableValue from_json(const nlohmann::json& j) {
    if (j.is_null()) return {};
    if (j.is_boolean()) return toolkit::EncodableValue(j.get<bool>());
    if (j.is_string()) return toolkit::EncodableValue(j.get<std::string>());
    if (j.is_array()) {
        toolkit::EncodableList list;
        for (const auto& item : j) list.push_back(from_json(item));
        return toolkit::EncodableValue(std::move(list));
    }
    if (j.is_object() && j.size() == 1) {
        const auto first = j.begin();
        const std::string tag = first.key();
        const nlohmann::json& inner = first.value();
        if (tag == "i32") return toolkit::EncodableValue(inner.get<std::int32_t>());
        if (tag == "i64") return toolkit::EncodableValue(static_cast<long long>(std::stoll(inner.get<std::string>())));
        if (tag == "f64") return toolkit::EncodableValue(inner.get<double>());
        if (tag == "bytes") {
            const std::string hex = inner.get<std::string>();
            toolkit::EncodableValue::Bytes bytes;
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            return toolkit::EncodableValue(std::move(bytes));
        }
        if (tag == "map") {
            toolkit::EncodableMap map;
            for (const auto& [key, item] : inner.items()) map.emplace(key, from_json(item));
            return toolkit::EncodableValue(std::move(map));
        }
    }
    throw std::invalid_argument("not a channel value: " + j.dump());
}

}  // namespace runner::testing
