// fuzz-links: lib_app
// The reader of the saved sign-in session: never throws, and what it takes
// comes back the same through the writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/stores/identity_session_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)app::parseIsoDateTime(text);
    const auto saved = app::parseSavedSignIn(text, "https://issuer.example");
    if (!saved) return 0;
    if (saved->issuer != "https://issuer.example" || saved->subject.empty() || saved->accessToken.empty())
        __builtin_trap();
    const auto again = app::parseSavedSignIn(app::formatSavedSignIn(*saved), "https://issuer.example");
    if (!again || again->subject != saved->subject || again->accessToken != saved->accessToken ||
        app::isoUtcMilliseconds(again->expiresAt) != app::isoUtcMilliseconds(saved->expiresAt))
        __builtin_trap();
    return 0;
}
