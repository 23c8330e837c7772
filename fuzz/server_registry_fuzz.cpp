// fuzz-links: lib_app
// The server registry loader: whatever loads, written and loaded again, is
// the same registry; anything else is refused with an ordinary failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/server_client.hpp"

namespace {
const std::string kKey(128, 'a');
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    app::ServerRegistry registry;
    try {
        registry = app::parseServerRegistry(text, kKey);
    } catch (const app::FormatFailure&) {
        return 0;
    }
    const std::string saved = app::serverRegistryText(kKey, registry);
    const app::ServerRegistry again = app::parseServerRegistry(saved, kKey);
    if (again.code != registry.code || again.known.dump() != registry.known.dump()) __builtin_trap();
    return 0;
}
