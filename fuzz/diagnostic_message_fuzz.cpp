// fuzz-links: lib_app
// fuzz-runs: 50000
// The error report's redaction: any input gives valid UTF-8 of at most
// 2,048 UTF-16 units, and the failure classification never fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/diagnostic_report.hpp"
#include "app/core/text.hpp"
#include "remote/common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string message = app::diagnosticMessage(text);
    if (!remote::is_valid_utf8(message) || app::utf16Length(message) > 2048) __builtin_trap();
    (void)app::diagnosticFailure(text).dump();
    return 0;
}
