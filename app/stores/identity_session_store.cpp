#include "app/stores/identity_session_store.hpp"

#include <cstdio>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/server/openid.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string isoUtcMilliseconds(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::int64_t days = (ms >= 0 ? ms : ms - 86399999) / 86400000;
    const std::int64_t rest = ms - days * 86400000;
    const year_month_day date{sys_days{std::chrono::days{days}}};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                  static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
    return text;
}

std::optional<std::chrono::system_clock::time_point> parseIsoDateTime(std::string_view text) {
    int year, month, day, hour, minute, second = 0;
    if (!digits(text, 0, 4, year) || text.size() < 16 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute))
        return std::nullopt;
    std::size_t at = 16;
    std::int64_t micros = 0;
    if (at < text.size() && text[at] == ':') {
        if (!digits(text, at + 1, 2, second)) return std::nullopt;
        at += 3;
        if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
            ++at;
            std::size_t count = 0;
            std::int64_t scale = 100000;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                if (count < 6) micros += (text[at] - '0') * scale;
                scale /= 10;
                ++count;
                ++at;
            }
            if (count == 0) return std::nullopt;
        }
    }
    std::int64_t offsetMinutes = 0;
    if (at < text.size()) {
        if (text[at] == 'Z' || text[at] == 'z') {
            ++at;
        } else if (text[at] == '+' || text[at] == '-') {
            int offsetHour, offsetMinute = 0;
            const int sign = text[at] == '-' ? -1 : 1;
            if (!digits(text, at + 1, 2, offsetHour)) return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == ':') ++at;
            if (at < text.size()) {
                if (!digits(text, at, 2, offsetMinute)) return std::nullopt;
                at += 2;
            }
            offsetMinutes = sign * (offsetHour * 60 + offsetMinute);
        }
    }
    if (at != text.size() || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    const std::int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    // The clock counts nanoseconds in 64 bits (about 1678 to 2262): a time
    // outside that range can't be held and is no valid expiry.
    constexpr std::int64_t kLimit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

std::string formatSavedSignIn(const SavedSignIn& session) {
    Json object = Json::object();
    object["version"] = 1;
    object["issuer"] = session.issuer;
    object["clientId"] = openid::kClientId;
    object["subject"] = session.subject;
    object["accessToken"] = session.accessToken;
    object["expiresAt"] = isoUtcMilliseconds(session.expiresAt);
    return dumpJson(object);
}

std::optional<SavedSignIn> parseSavedSignIn(std::string_view text, std::string_view issuer) {
    Json object;
    try {
        object = parseJson(text);
    } catch (const FormatFailure&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    const auto textAt = [&](const char* key) -> std::optional<std::string> {
        const Json* value = jsonField(object, key);
        if (!value || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };
    const Json* version = jsonField(object, "version");
    const auto expiresText = textAt("expiresAt");
    const auto expiresAt = expiresText ? parseIsoDateTime(*expiresText) : std::nullopt;
    const auto issuerText = textAt("issuer");
    const auto clientId = textAt("clientId");
    const auto subject = textAt("subject");
    const auto accessToken = textAt("accessToken");
    if (!expiresAt || !version || !version->is_number_integer() || *version != 1 || issuerText != issuer ||
        clientId != openid::kClientId || !subject || subject->empty() || !accessToken || accessToken->empty())
        return std::nullopt;
    return SavedSignIn{*issuerText, *subject, *accessToken, *expiresAt};
}

Task<std::string> WindowsIdentitySessionStore::read() {
    Task<toolkit::EncodableValue> reading = channel_.invoke(contract::lan::method::kIdentitySessionRead);
    const toolkit::EncodableValue reply = co_await std::move(reading);
    if (const auto* text = reply.get_if<std::string>()) co_return *text;
    if (reply.is_null()) co_return std::string();
    throw FormatFailure(kJsonValueText);
}

Task<void> WindowsIdentitySessionStore::write(std::string session) {
    toolkit::EncodableMap arguments;
    arguments[contract::lan::key::kSession] = toolkit::EncodableValue(std::move(session));
    Task<toolkit::EncodableValue> writing =
        channel_.invoke(contract::lan::method::kIdentitySessionWrite, toolkit::EncodableValue(std::move(arguments)));
    co_await std::move(writing);
}

Task<void> WindowsIdentitySessionStore::clear() {
    Task<toolkit::EncodableValue> clearing = channel_.invoke(contract::lan::method::kIdentitySessionClear);
    co_await std::move(clearing);
}

}  // namespace app
