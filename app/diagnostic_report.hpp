#pragma once
// The error report: the sanitising functions and the report builder that
// the error report dialog calls with what it collected.

#include <string>
#include <string_view>

#include "app/json_value.hpp"
#include "app/session_history.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

// The runtime summary of a status map: "role", "phase", "failurePhase",
// then the counters and rates that hold values within their bounds.
Json diagnosticRuntime(const toolkit::EncodableMap& status);

// The text with credentials, URLs, paths, addresses, e-mail addresses, long
// identifiers and control characters replaced, trimmed, at most 2,048
// UTF-16 units.
std::string diagnosticMessage(std::string_view text);

// {"category", "errorCode", "errorMessage", "hresult"} and, when the text
// names them, "captureWidth"/"captureHeight" and "captureFormat".
Json diagnosticFailure(std::string_view errorText);

// The error text a report is about: the first non-empty of the visible
// error and the live status's "qualityError", "inputError" and
// "clipboardError"; empty when all are empty.
std::string shownErrorText(std::string_view visibleError, const toolkit::EncodableMap& liveStatus);

// The whole report in its key order. `statusCopy` is the controller's
// diagnostic status, `collected` the runner's "collectDiagnostics" answer
// and `version` the "version" text of "zerav.desktop". Fails with
// FormatFailure when a collected value has no JSON form.
Json buildDiagnosticReport(std::string_view shownError, const toolkit::EncodableMap& statusCopy,
                           const SessionHistory& history, const toolkit::EncodableMap& collected,
                           std::string_view version);

}  // namespace app
