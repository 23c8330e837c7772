#include "app/stores/session_history.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/core/edit_chain.hpp"
#include "app/core/failure.hpp"
#include "app/core/text.hpp"
#include "remote/identity/profile_file.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

// Shared with the edits that run: an edit keeps the state alive even when
// the history that started it was replaced meanwhile.
struct SessionHistory::State {
    explicit State(Clock& c) : clock(c) {}
    Clock& clock;
    std::optional<std::filesystem::path> file;
    std::vector<SessionEntry> entries;
    int retentionDays = 0;
    std::optional<std::string> trackedRequestId;
    EditChain chain;
};

namespace {

constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
constexpr std::size_t kMaxIdUnits = 128;
constexpr std::size_t kMaxPeerUnits = 64;

bool validRetention(std::int64_t days) { return days == 0 || days == 7 || days == 30 || days == 90; }
bool validRole(std::string_view role) { return role == "host" || role == "viewer"; }
bool validOutcome(std::string_view outcome) {
    return outcome == "active" || outcome == "closed" || outcome == "failed" || outcome == "interrupted";
}

// Floor division and its non-negative remainder, without overflow.
std::pair<std::int64_t, std::int64_t> floorDivide(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    std::int64_t remainder = value % divisor;
    if (remainder < 0) {
        quotient -= 1;
        remainder += divisor;
    }
    return {quotient, remainder};
}

std::vector<SessionEntry> retained(std::vector<SessionEntry> entries, int days, std::int64_t now) {
    if (days != 0) {
        const std::int64_t cutoff = now - days * kDayMs;
        std::erase_if(entries, [&](const SessionEntry& entry) {
            return entry.outcome != "active" && entry.ended.value_or(entry.started) < cutoff;
        });
    }
    if (entries.size() > SessionHistory::kMaxEntries) entries.resize(SessionHistory::kMaxEntries);
    return entries;
}

std::int64_t nowMs(const Clock& clock) { return millisecondsSinceEpoch(clock.utcNow()); }

// A text of at most `units` UTF-16 units, else "".
std::string boundedText(const toolkit::EncodableMap& status, std::string_view key, std::size_t units) {
    const toolkit::EncodableValue* value = status.find_value(key);
    const std::string* text = value != nullptr ? value->get_if<std::string>() : nullptr;
    if (text == nullptr || utf16Length(*text) > units) return {};
    return *text;
}

// Writes the document (when the history has a file) and only then takes the
// new entries and retention.
void commit(SessionHistory::State& state, std::vector<SessionEntry> entries, int retentionDays);

Json entryJson(const SessionEntry& entry) {
    Json object = Json::object();
    object["id"] = entry.id;
    object["peer"] = entry.peer;
    object["code"] = entry.code;
    object["role"] = entry.role;
    object["started"] = entry.started;
    object["ended"] = entry.ended ? Json(*entry.ended) : Json();
    object["control"] = entry.control;
    object["clipboard"] = entry.clipboard;
    object["sound"] = entry.sound;
    object["outcome"] = entry.outcome;
    return object;
}

SessionEntry parseEntry(const Json& value) {
    if (!value.is_object()) throw FormatFailure(kHistoryInvalidText);
    const auto text = [&](const char* key, std::size_t units) {
        const Json* field = jsonField(value, key);
        if (field == nullptr || !field->is_string()) throw FormatFailure(kHistoryInvalidText);
        const auto& result = field->get_ref<const std::string&>();
        if (utf16Length(result) > units) throw FormatFailure(kHistoryInvalidText);
        return result;
    };
    const auto integer = [&](const char* key) {
        const std::optional<std::int64_t> result = jsonOptionalInteger(value, key, kHistoryInvalidText);
        if (!result) throw FormatFailure(kHistoryInvalidText);
        return *result;
    };
    const auto flag = [&](const char* key) {
        const std::optional<bool> result = jsonOptionalBool(value, key, kHistoryInvalidText);
        if (!result) throw FormatFailure(kHistoryInvalidText);
        return *result;
    };
    SessionEntry entry;
    entry.id = text("id", kMaxIdUnits);
    entry.peer = text("peer", kMaxPeerUnits);
    entry.code = text("code", kMaxPeerUnits);
    entry.role = text("role", 16);
    if (!validRole(entry.role)) throw FormatFailure(kHistoryInvalidText);
    entry.started = integer("started");
    const Json* ended = jsonField(value, "ended");
    if (ended != nullptr && !ended->is_null()) entry.ended = integer("ended");
    entry.control = flag("control");
    entry.clipboard = flag("clipboard");
    // Files written before sound was recorded have no "sound".
    entry.sound = jsonOptionalBool(value, "sound", kHistoryInvalidText).value_or(false);
    entry.outcome = text("outcome", 16);
    if (!validOutcome(entry.outcome)) throw FormatFailure(kHistoryInvalidText);
    // The app ended while that session ran.
    if (entry.outcome == "active") entry.outcome = "interrupted";
    return entry;
}

void commit(SessionHistory::State& state, std::vector<SessionEntry> entries, int retentionDays) {
    if (state.file) {
        const std::string document = SessionHistory::writeDocument(entries, retentionDays);
        // The loader refuses a larger file: never write one.
        if (document.size() > SessionHistory::kMaxFileBytes) throw FormatFailure(kHistoryTooLargeText);
        remote::identity::write_file_atomically(
            *state.file, std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()), true);
    }
    state.entries = std::move(entries);
    state.retentionDays = retentionDays;
}

std::string csvCell(std::string text) {
    std::size_t i = 0;
    const std::vector<char32_t> points = codePoints(text);
    while (i < points.size() && isUnicodeSpace(points[i])) ++i;
    if (i < points.size() && (points[i] == '=' || points[i] == '+' || points[i] == '@' || points[i] == '-')) {
        text.insert(0, "'");
    }
    std::string cell = "\"";
    for (char c : text) {
        if (c == '"') cell += '"';
        cell += c;
    }
    cell += '"';
    return cell;
}

void csvRow(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ',';
        out += csvCell(cells[i]);
    }
    out += "\r\n";
}

}  // namespace

std::string isoUtcMilliseconds(std::int64_t milliseconds) {
    const auto [seconds, millis] = floorDivide(milliseconds, 1000);
    const auto [days, secondOfDay] = floorDivide(seconds, 86400);
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    char yearText[32];
    if (year >= 0 && year <= 9999) {
        std::snprintf(yearText, sizeof yearText, "%04lld", static_cast<long long>(year));
    } else {
        std::snprintf(yearText, sizeof yearText, "%c%06lld", year < 0 ? '-' : '+',
                      static_cast<long long>(year < 0 ? -year : year));
    }
    char rest[48];
    std::snprintf(rest, sizeof rest, "-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60),
                  static_cast<long long>(millis));
    return std::string(yearText) + rest;
}

SessionHistory::SessionHistory(Clock& clock) : state_(std::make_shared<State>(clock)) {}

SessionHistory::SessionHistory(std::shared_ptr<State> state) : state_(std::move(state)) {}

SessionHistoryDocument SessionHistory::parseDocument(std::string_view text) {
    const Json document = parseJson(text);
    const Json* version = jsonField(document, "version");
    const Json* entries = jsonField(document, "entries");
    if (!document.is_object() || version == nullptr || !version->is_number_integer() ||
        version->get<std::int64_t>() != 1 || entries == nullptr || !entries->is_array() ||
        entries->size() > kMaxEntries) {
        throw FormatFailure(kHistoryUnsupportedText);
    }
    SessionHistoryDocument result;
    result.entries.reserve(entries->size());
    for (const Json& entry : *entries) result.entries.push_back(parseEntry(entry));
    const Json* retention = jsonField(document, "retentionDays");
    if (retention != nullptr && !retention->is_null()) {
        const std::optional<std::int64_t> days = jsonOptionalInteger(document, "retentionDays", kHistoryRetentionText);
        if (!validRetention(*days)) throw FormatFailure(kHistoryRetentionText);
        result.retentionDays = static_cast<int>(*days);
    }
    return result;
}

std::string SessionHistory::writeDocument(const std::vector<SessionEntry>& entries, int retentionDays) {
    Json list = Json::array();
    for (const SessionEntry& entry : entries) list.push_back(entryJson(entry));
    Json document = Json::object();
    document["version"] = 1;
    document["entries"] = std::move(list);
    document["retentionDays"] = retentionDays;
    return dumpJson(document);
}

SessionHistory SessionHistory::load(const std::filesystem::path& profileFolder, Clock& clock) {
    auto state = std::make_shared<State>(clock);
    state->file = profileFolder / kFileName;
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
        bytes = remote::identity::read_bounded_file(*state->file, kMaxFileBytes);
    } catch (const remote::identity::FileError& failure) {
        if (failure.step() == remote::identity::file_step::kSize && failure.error() == 0) {
            throw FormatFailure(kHistoryTooLargeText);
        }
        throw;
    }
    if (!bytes) return SessionHistory(std::move(state));
    SessionHistoryDocument document =
        parseDocument(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    const std::size_t count = document.entries.size();
    std::vector<SessionEntry> kept = retained(std::move(document.entries), document.retentionDays, nowMs(clock));
    if (kept.size() != count) {
        commit(*state, std::move(kept), document.retentionDays);
    } else {
        state->entries = std::move(kept);
        state->retentionDays = document.retentionDays;
    }
    return SessionHistory(std::move(state));
}

Task<void> SessionHistory::observe(toolkit::EncodableMap status, bool stoppedHere) {
    std::shared_ptr<State> state = state_;
    EditTurn turn = co_await state->chain.turn();

    const std::string phase = textOr(status, contract::lan::key::kPhase);
    const std::string requestId = textOr(status, contract::lan::key::kRequestId);
    const std::int64_t now = nowMs(state->clock);
    const bool active = phase == "active" && !requestId.empty();
    const std::optional<std::string>& tracked = state->trackedRequestId;

    std::vector<SessionEntry> entries = state->entries;
    bool changed = false;
    if (tracked && !(active && requestId == *tracked)) {
        // A connection that went away closes the session core as well; it
        // is no ordered end.
        const bool lost =
            integerOr(status, contract::lan::key::kCoreReason, 0) == contract::lan::core_reason::kConnectionLost;
        const char* outcome = stoppedHere         ? "closed"
                              : phase == "failed" ? "failed"
                              : phase == "closed" ? (lost ? "failed" : "closed")
                                                  : "interrupted";
        for (SessionEntry& entry : entries) {
            if (entry.id != *tracked) continue;
            entry.ended = now;
            entry.outcome = outcome;
            changed = true;
        }
    }
    const bool control = boolOr(status, contract::lan::key::kControlGranted, false);
    const bool clipboard = boolOr(status, contract::lan::key::kClipboardGranted, false);
    const bool sound = boolOr(status, contract::lan::key::kAudioGranted, false);
    bool recorded = false;
    if (active && requestId != tracked) {
        // Only what the loader takes back is recorded.
        const std::string role = textOr(status, contract::lan::key::kRole);
        if (utf16Length(requestId) <= kMaxIdUnits && validRole(role)) {
            SessionEntry entry;
            entry.id = requestId;
            entry.peer = boundedText(status, contract::lan::key::kPeerIdentity, kMaxPeerUnits);
            entry.code = boundedText(status, contract::lan::key::kPeerCode, kMaxPeerUnits);
            entry.role = role;
            entry.started = now;
            entry.control = control;
            entry.clipboard = clipboard;
            entry.sound = sound;
            entry.outcome = "active";
            entries.insert(entries.begin(), std::move(entry));
            changed = true;
            recorded = true;
        }
    } else if (active) {
        for (SessionEntry& entry : entries) {
            if (entry.id != requestId) continue;
            // Control and sound stay recorded once the session had them:
            // control taken back before the end (by the host's user, its
            // liveness check, or the end itself on one side before the
            // other) does not undo the control that was granted, and the
            // host's mute in between does not undo what was heard.
            const bool controlled = entry.control || control;
            const bool shared = entry.sound || sound;
            if (entry.control != controlled || entry.clipboard != clipboard || entry.sound != shared) changed = true;
            entry.control = controlled;
            entry.clipboard = clipboard;
            entry.sound = shared;
        }
    }
    const std::size_t count = entries.size();
    std::vector<SessionEntry> kept = retained(std::move(entries), state->retentionDays, now);
    if (changed || kept.size() != count) commit(*state, std::move(kept), state->retentionDays);
    const bool follow = active && (recorded || requestId == tracked);
    state->trackedRequestId = follow ? std::optional<std::string>(requestId) : std::nullopt;
}

void SessionHistory::endAtExit() noexcept {
    if (!state_) return;
    State& state = *state_;
    if (!state.trackedRequestId) return;
    const std::string tracked = *std::exchange(state.trackedRequestId, std::nullopt);
    try {
        const std::int64_t now = nowMs(state.clock);
        std::vector<SessionEntry> entries = state.entries;
        for (SessionEntry& entry : entries) {
            if (entry.id != tracked) continue;
            entry.ended = now;
            entry.outcome = "closed";
        }
        commit(state, std::move(entries), state.retentionDays);
    } catch (const std::exception&) {
        // The file keeps "active", which reads as "interrupted".
    }
}

Task<void> SessionHistory::remove(std::string id) {
    std::shared_ptr<State> state = state_;
    EditTurn turn = co_await state->chain.turn();
    std::vector<SessionEntry> entries = state->entries;
    std::erase_if(entries, [&](const SessionEntry& entry) { return entry.id == id; });
    commit(*state, std::move(entries), state->retentionDays);
}

Task<void> SessionHistory::clear() {
    std::shared_ptr<State> state = state_;
    EditTurn turn = co_await state->chain.turn();
    commit(*state, {}, state->retentionDays);
}

Task<void> SessionHistory::setRetention(std::int64_t days) {
    std::shared_ptr<State> state = state_;
    EditTurn turn = co_await state->chain.turn();
    if (!validRetention(days)) throw FormatFailure(kHistoryRetentionText);
    const int retention = static_cast<int>(days);
    commit(*state, retained(state->entries, retention, nowMs(state->clock)), retention);
}

const std::vector<SessionEntry>& SessionHistory::entries() const { return state_->entries; }

int SessionHistory::retentionDays() const { return state_->retentionDays; }

const std::optional<std::filesystem::path>& SessionHistory::file() const { return state_->file; }

std::string SessionHistory::csv(const std::function<std::string(const std::string& identity)>& alias) const {
    std::string out = "\xEF\xBB\xBF";
    csvRow(out, {"기기 이름", "기기 코드", "방향", "시작 UTC", "종료 UTC", "상태", "제어", "클립보드", "사운드"});
    for (const SessionEntry& entry : state_->entries) {
        csvRow(out,
               {alias(entry.peer), entry.code, entry.role == "host" ? "내 화면 공유" : "상대 화면 보기",
                isoUtcMilliseconds(entry.started), entry.ended ? isoUtcMilliseconds(*entry.ended) : "", entry.outcome,
                entry.control ? "true" : "false", entry.clipboard ? "true" : "false", entry.sound ? "true" : "false"});
    }
    return out;
}

Json SessionHistory::diagnosticEntries() const {
    Json list = Json::array();
    for (const SessionEntry& entry : state_->entries) {
        // The stored form without the peer's id, identity and code.
        const Json stored = entryJson(entry);
        Json object = Json::object();
        for (const char* key : {"role", "started", "ended", "outcome", "control", "clipboard"})
            object[key] = stored[key];
        list.push_back(std::move(object));
    }
    return list;
}

}  // namespace app
