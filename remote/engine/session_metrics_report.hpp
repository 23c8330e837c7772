#pragma once
// The JSON report of a session's outcome and counters, written by the session
// thread from its final status when the session ends.

#include <string>
#include <string_view>

#include "remote/engine/session_records.hpp"

namespace remote::engine {

inline constexpr std::string_view kMetricsCreateText = "Cannot create LAN session metrics report";
inline constexpr std::string_view kMetricsWriteText = "LAN metrics report write failed";

// The report's text: one JSON object of 37 members, one per line, two-space
// indent, CR LF line ends including after the closing brace.
std::string format_metrics_report(const SessionStatus& status);

// Writes the report to options.metrics_path (0600), replacing a file of that
// name; an empty path writes nothing. The file appears whole or not at all.
// Throws std::runtime_error kMetricsCreateText when the file can't be created
// (no folder, something else in its place) and kMetricsWriteText when any
// later write, flush or publish fails.
void write_metrics_report(const SessionOptions& options, const SessionStatus& status);

}  // namespace remote::engine
