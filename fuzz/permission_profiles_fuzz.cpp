// fuzz-links: lib_app
// The permission profiles' file loader: whatever loads, written and loaded
// again, is the same store.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/stores/permission_profiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    app::PermissionProfilesContent content;
    try {
        content = app::parsePermissionProfiles(std::span(data, size));
    } catch (const app::FormatFailure&) {
        return 0;
    }
    const std::string saved = app::serializePermissionProfiles(content);
    const auto again =
        app::parsePermissionProfiles(std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
    if (!(again == content)) __builtin_trap();
    return 0;
}
