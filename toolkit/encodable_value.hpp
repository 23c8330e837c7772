#pragma once
// Values of the standard method codec: null, bool, 32-bit and 64-bit integers
// (kept distinct), double, UTF-8 text, byte array, list and map with text keys.
//
// The accessors raise texts of their own rather than the standard library's:
// a value of the wrong kind raises BadVariantAccess ("bad variant access"), a
// missing map key std::out_of_range ("invalid map<K, T> key"). Channel handlers
// pass these texts on to the app unchanged.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace toolkit {

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;

// Thrown for a value of the wrong kind. Derives from std::bad_variant_access
// so generic handlers catch it; what() is always "bad variant access".
class BadVariantAccess : public std::bad_variant_access {
public:
    const char* what() const noexcept override { return "bad variant access"; }
};

// Map with text keys, ordered by key. at() raises "invalid map<K, T> key".
class EncodableMap : public std::map<std::string, EncodableValue, std::less<>> {
public:
    using Base = std::map<std::string, EncodableValue, std::less<>>;
    using Base::Base;

    EncodableValue& at(std::string_view key);
    const EncodableValue& at(std::string_view key) const;

    // Null when the key is absent.
    const EncodableValue* find_value(std::string_view key) const;
};

// Which kind a value holds; the order is the variant's order.
enum class ValueKind : std::uint8_t {
    null = 0,
    boolean,
    int32,
    int64,
    float64,
    string,
    bytes,
    list,
    map,
};

class EncodableValue {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 Bytes, EncodableList, EncodableMap>;

    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(std::monostate) {}
    EncodableValue(bool value) : value_(value) {}
    EncodableValue(int value) : value_(static_cast<std::int32_t>(value)) {}
    EncodableValue(long value) : value_(static_cast<std::int64_t>(value)) {}
    EncodableValue(long long value) : value_(static_cast<std::int64_t>(value)) {}
    EncodableValue(double value) : value_(value) {}
    EncodableValue(const char* value) : value_(std::string(value)) {}
    EncodableValue(std::string_view value) : value_(std::string(value)) {}
    EncodableValue(std::string value) : value_(std::move(value)) {}
    EncodableValue(Bytes value) : value_(std::move(value)) {}
    EncodableValue(EncodableList value) : value_(std::move(value)) {}
    EncodableValue(EncodableMap value) : value_(std::move(value)) {}

    ValueKind kind() const noexcept { return static_cast<ValueKind>(value_.index()); }
    bool is_null() const noexcept { return kind() == ValueKind::null; }

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value_);
    }

    // The held value of kind T; BadVariantAccess when it holds another kind.
    template <class T>
    T& get() {
        if (T* held = std::get_if<T>(&value_)) return *held;
        throw BadVariantAccess();
    }
    template <class T>
    const T& get() const {
        if (const T* held = std::get_if<T>(&value_)) return *held;
        throw BadVariantAccess();
    }

    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&value_);
    }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }

    // Either integer kind widened to 64 bits; BadVariantAccess otherwise.
    std::int64_t long_value() const;

    const Variant& variant() const noexcept { return value_; }
    Variant& variant() noexcept { return value_; }

    friend bool operator==(const EncodableValue& a, const EncodableValue& b) { return a.value_ == b.value_; }

private:
    Variant value_;
};

template <class T>
T& get(EncodableValue& value) {
    return value.get<T>();
}
template <class T>
const T& get(const EncodableValue& value) {
    return value.get<T>();
}

// Overwrites every text and byte array inside the value with zeros (for
// values that may carry passwords) and leaves it null.
void wipe(EncodableValue& value) noexcept;

}  // namespace toolkit
