// fuzz-links: lib_app
// The device library's file loader: whatever loads, written and loaded again,
// is the same library.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/stores/device_library.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    app::DeviceLibraryContent content;
    try {
        content = app::parseDeviceLibrary(std::span(data, size));
    } catch (const app::FormatFailure&) {
        return 0;
    }
    const std::string saved = app::serializeDeviceLibrary(content);
    const auto again =
        app::parseDeviceLibrary(std::span(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
    if (!(again == content)) __builtin_trap();
    return 0;
}
