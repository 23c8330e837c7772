#include "toolkit/encodable_value.hpp"

#include <openssl/crypto.h>

namespace toolkit {

namespace {
[[noreturn]] void throw_missing_key() { throw std::out_of_range("invalid map<K, T> key"); }
}  // namespace

EncodableValue& EncodableMap::at(std::string_view key) {
    auto found = find(key);
    if (found == end()) throw_missing_key();
    return found->second;
}

const EncodableValue& EncodableMap::at(std::string_view key) const {
    auto found = find(key);
    if (found == end()) throw_missing_key();
    return found->second;
}

const EncodableValue* EncodableMap::find_value(std::string_view key) const {
    auto found = find(key);
    return found == end() ? nullptr : &found->second;
}

std::int64_t EncodableValue::long_value() const {
    if (const auto* small = std::get_if<std::int32_t>(&value_)) return *small;
    if (const auto* wide = std::get_if<std::int64_t>(&value_)) return *wide;
    throw BadVariantAccess();
}

namespace {
void wipe_text(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}
}  // namespace

void wipe(EncodableValue& value) noexcept {
    auto& held = value.variant();
    if (auto* text = std::get_if<std::string>(&held)) {
        wipe_text(*text);
    } else if (auto* bytes = std::get_if<EncodableValue::Bytes>(&held)) {
        if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    } else if (auto* list = std::get_if<EncodableList>(&held)) {
        for (auto& item : *list) wipe(item);
    } else if (auto* map = std::get_if<EncodableMap>(&held)) {
        for (auto& [key, item] : *map) {
            // Keys are const inside the map; they are names, not secrets.
            wipe(item);
        }
    }
    held = std::monostate{};
}

}  // namespace toolkit
