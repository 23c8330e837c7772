#pragma once
// Reading the argument map of a runner method call. Integers are the codec's
// 32-bit values (a 64-bit value is the wrong kind); doubles must be doubles.
// A value of the wrong kind raises toolkit::BadVariantAccess ("bad variant
// access"); a missing required key raises std::invalid_argument with the
// channel's missing-key text followed by the key ("Missing argument: " on
// "remote.local_media", "Missing LAN argument: " on "remote.lan_media").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/encodable_value.hpp"

namespace runner {

class ChannelArguments {
public:
    // `arguments` is the call's argument value: anything but a map, null
    // included, raises "bad variant access". The value must outlive the reader.
    ChannelArguments(const toolkit::EncodableValue& arguments, std::string_view missing_text);

    const toolkit::EncodableMap& map() const noexcept { return map_; }

    // The value of a required key.
    const toolkit::EncodableValue& required(std::string_view key) const;

    std::int32_t int32(std::string_view key) const { return required(key).get<std::int32_t>(); }
    bool boolean(std::string_view key) const { return required(key).get<bool>(); }
    double float64(std::string_view key) const { return required(key).get<double>(); }
    const std::string& text(std::string_view key) const { return required(key).get<std::string>(); }

    // Absent keys give nullopt; present ones must be of the kind.
    std::optional<std::int32_t> optional_int32(std::string_view key) const { return optional<std::int32_t>(key); }
    std::optional<bool> optional_boolean(std::string_view key) const { return optional<bool>(key); }
    std::optional<double> optional_float64(std::string_view key) const { return optional<double>(key); }
    std::optional<std::string> optional_text(std::string_view key) const { return optional<std::string>(key); }

private:
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const toolkit::EncodableValue* value = map_.find_value(key);
        if (value == nullptr) return std::nullopt;
        return value->get<T>();
    }

    const toolkit::EncodableMap& map_;
    std::string_view missing_text_;
};

}  // namespace runner
