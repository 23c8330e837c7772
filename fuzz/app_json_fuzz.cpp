// fuzz-links: lib_app
// The app's depth-limited JSON parser and the conversion between JSON and
// channel values: what parses converts to a channel value, and that value
// written as JSON and read again is the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    app::Json parsed;
    try {
        parsed = app::parseJson(text);
    } catch (const app::FormatFailure&) {
        return 0;
    }
    toolkit::EncodableValue value;
    try {
        value = app::fromJson(parsed);
    } catch (const app::FormatFailure&) {
        return 0;  // a number beyond int64
    }
    const std::string written = app::dumpJson(app::toJson(value));
    if (app::fromJson(app::parseJson(written)) != value) __builtin_trap();
    if (app::dumpJson(app::toJson(app::fromJson(app::parseJson(written)))) != written) __builtin_trap();
    return 0;
}
