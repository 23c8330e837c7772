#pragma once
// JSON of the app's stores, the server, the issuer and the loopback, and the
// values of the method channels.
//
// JSON is nlohmann::ordered_json (keys stay in the order written). Parsing
// refuses nesting deeper than toolkit::kMaxDepth while it parses, and its
// failures carry texts of our own: the library's texts quote the input,
// which may hold tokens. A value of the wrong kind is a FormatFailure, never
// an escaping type error.
//
// Channel values and JSON: an integer reads as a 32-bit value when it fits,
// else as a 64-bit value; both integer kinds write as JSON integers; doubles
// stay doubles even when whole; byte arrays become JSON binary values and
// come back as byte arrays.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toolkit/encodable_value.hpp"

namespace app {

using Json = nlohmann::ordered_json;

inline constexpr char kJsonSyntaxText[] = "JSON 문서를 읽을 수 없습니다.";
inline constexpr char kJsonDepthText[] = "JSON 문서의 중첩이 너무 깊습니다.";
inline constexpr char kJsonValueText[] = "JSON 값의 형식이 잘못되었습니다.";

// One JSON document (UTF-8, nothing after it but white space), at most
// toolkit::kMaxDepth arrays and objects deep. FormatFailure kJsonSyntaxText
// or kJsonDepthText.
Json parseJson(std::string_view text);
// Compact text. FormatFailure kJsonValueText for a text that is not valid
// UTF-8, a number that is not finite or nesting deeper than the limit.
std::string dumpJson(const Json& value);

// FormatFailure kJsonValueText for what has no counterpart (a number beyond
// int64, a non-finite double, nesting deeper than toolkit::kMaxDepth).
toolkit::EncodableValue fromJson(const Json& value);
Json toJson(const toolkit::EncodableValue& value);

// Readers of channel values (runner replies). A value of another kind than
// asked fails with FormatFailure `message` (kJsonValueText when none).
const toolkit::EncodableMap& asMap(const toolkit::EncodableValue& value, std::string_view message = kJsonValueText);
// Null when absent.
const toolkit::EncodableValue* field(const toolkit::EncodableMap& map, std::string_view key);
// Absent: nullopt; present with another kind: FormatFailure.
std::optional<std::string> optionalText(const toolkit::EncodableMap& map, std::string_view key,
                                        std::string_view message = kJsonValueText);
// Either integer kind.
std::optional<std::int64_t> optionalInteger(const toolkit::EncodableMap& map, std::string_view key,
                                            std::string_view message = kJsonValueText);
std::optional<bool> optionalBool(const toolkit::EncodableMap& map, std::string_view key,
                                 std::string_view message = kJsonValueText);
// Lenient readers for status maps: the fallback when absent or of another kind.
std::string textOr(const toolkit::EncodableMap& map, std::string_view key, std::string_view fallback = {});
std::int64_t integerOr(const toolkit::EncodableMap& map, std::string_view key, std::int64_t fallback);
bool boolOr(const toolkit::EncodableMap& map, std::string_view key, bool fallback);

// Readers of JSON objects, with the same rules. A JSON integer is a number
// without fraction or exponent within int64 (1280.0 is not an integer).
const Json& jsonObject(const Json& value, std::string_view message = kJsonValueText);
const Json* jsonField(const Json& object, std::string_view key);
std::optional<std::string> jsonOptionalText(const Json& object, std::string_view key,
                                            std::string_view message = kJsonValueText);
std::optional<std::int64_t> jsonOptionalInteger(const Json& object, std::string_view key,
                                                std::string_view message = kJsonValueText);
std::optional<bool> jsonOptionalBool(const Json& object, std::string_view key,
                                     std::string_view message = kJsonValueText);

}  // namespace app
