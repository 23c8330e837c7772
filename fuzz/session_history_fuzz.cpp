// fuzz-links: lib_app
// The session-history file loader: what loads, written and loaded again, is
// the same history, and writing it again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/failure.hpp"
#include "app/stores/session_history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    app::SessionHistoryDocument loaded;
    try {
        loaded = app::SessionHistory::parseDocument(text);
    } catch (const app::FormatFailure&) {
        return 0;
    }
    const std::string written = app::SessionHistory::writeDocument(loaded.entries, loaded.retentionDays);
    const app::SessionHistoryDocument again = app::SessionHistory::parseDocument(written);
    if (!(again == loaded)) __builtin_trap();
    if (app::SessionHistory::writeDocument(again.entries, again.retentionDays) != written) __builtin_trap();
    for (const auto& entry : loaded.entries) {
        (void)app::isoUtcMilliseconds(entry.started);
        if (entry.ended) (void)app::isoUtcMilliseconds(*entry.ended);
    }
    return 0;
}
