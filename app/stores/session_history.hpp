#pragma once
// The session history: one entry per remote session of this PC, recorded
// from the runner's status on every poll, newest first, at most 200, pruned
// by a retention period, kept in "session-history.json" in the profile
// folder and exported as CSV.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr char kHistoryTooLargeText[] = "세션 기록 파일이 너무 큽니다.";
inline constexpr char kHistoryUnsupportedText[] = "지원하지 않는 세션 기록입니다.";
inline constexpr char kHistoryInvalidText[] = "잘못된 세션 기록입니다.";
inline constexpr char kHistoryRetentionText[] = "잘못된 세션 기록 보존 기간입니다.";

struct SessionEntry {
    std::string id;                     // the session's "requestId", 1 to 128 characters when recorded
    std::string peer;                   // the peer's identity, empty when unknown
    std::string code;                   // the peer's device code, empty when unknown
    std::string role;                   // "host" or "viewer"
    std::int64_t started = 0;           // ms since 1970 (UTC)
    std::optional<std::int64_t> ended;  // none while active or when the end was not seen
    bool control = false;
    bool clipboard = false;
    std::string outcome;  // "active", "closed", "failed" or "interrupted"
    bool sound = false;   // system sound was shared at some time; absent in older files

    friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

struct SessionHistoryDocument {
    std::vector<SessionEntry> entries;
    int retentionDays = 0;

    friend bool operator==(const SessionHistoryDocument&, const SessionHistoryDocument&) = default;
};

// ISO 8601 UTC date and time with milliseconds and "Z" (proleptic
// Gregorian) for any int64 milliseconds since 1970; years outside 0000 to
// 9999 carry a sign and at least six digits.
std::string isoUtcMilliseconds(std::int64_t milliseconds);

class SessionHistory {
public:
    static constexpr std::size_t kMaxEntries = 200;
    static constexpr std::size_t kMaxFileBytes = 262144;
    static constexpr char kFileName[] = "session-history.json";

    // The in-memory history: no file, no entries, retention 0.
    explicit SessionHistory(Clock& clock);
    // The history of the profile folder; a missing file gives an empty one
    // bound to the file. Fails with the Korean texts above or a file failure;
    // when retention drops entries the file is written at once.
    static SessionHistory load(const std::filesystem::path& profileFolder, Clock& clock);

    SessionHistory(SessionHistory&&) noexcept = default;
    SessionHistory& operator=(SessionHistory&&) noexcept = default;

    // The file's content: checks of the loader (an "active" entry reads as
    // "interrupted"), and the compact JSON writer.
    static SessionHistoryDocument parseDocument(std::string_view text);
    static std::string writeDocument(const std::vector<SessionEntry>& entries, int retentionDays);

    // Edits, each after every edit started before it has finished. A failed
    // write fails that edit only and changes nothing.
    // `stoppedHere`: this app's own "stop" ended whatever session was
    // followed; the runner listens again at once, so the status shows no
    // "closed", yet the end is known: such a session ends as "closed".
    Task<void> observe(toolkit::EncodableMap status, bool stoppedHere = false);
    // The app ends in order (the runner stopped its session before it
    // unloads the app): the followed session ends now as "closed", written
    // at once, outside the edit chain, as nothing runs after it. A failed
    // write leaves it to read as "interrupted".
    void endAtExit() noexcept;
    Task<void> remove(std::string id);
    Task<void> clear();
    Task<void> setRetention(std::int64_t days);

    const std::vector<SessionEntry>& entries() const;
    int retentionDays() const;
    const std::optional<std::filesystem::path>& file() const;

    // The CSV export; `alias` gives the device library's alias of a peer
    // identity (empty when none).
    std::string csv(const std::function<std::string(const std::string& identity)>& alias) const;

    // The error report's form: {"role", "started", "ended", "outcome",
    // "control", "clipboard"} per entry, newest first.
    Json diagnosticEntries() const;

    struct State;  // internal

private:
    explicit SessionHistory(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace app
