// fuzz-links: lib_app
// Release metadata and the update preferences as they arrive: a release that
// parses keeps only its six keys and parses again from them; everything else
// is refused with an ordinary failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/update/updater.hpp"
#include "app/core/failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        app::parseUpdatePreferences(text);
    } catch (const app::FormatFailure&) {}
    app::Json metadata;
    try {
        metadata = app::parseJson(text);
    } catch (const app::FormatFailure&) {
        return 0;
    }
    app::AppRelease release;
    try {
        release = app::AppRelease::parse(metadata);
    } catch (const app::FormatFailure&) {
        return 0;
    }
    if (release.toMap().size() != 6) __builtin_trap();
    app::Json again = app::toJson(toolkit::EncodableValue(release.toMap()));
    again["schema"] = 1;
    again["platform"] = metadata["platform"];
    again["channel"] = metadata["channel"];
    if (!(app::AppRelease::parse(again) == release)) __builtin_trap();
    return 0;
}
