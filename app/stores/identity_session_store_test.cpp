// test-labels: unit
// The saved sign-in's date reader and the session text round trip.

#include "app/stores/identity_session_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace app {
namespace {

using namespace std::chrono;

TEST(SavedSignInDate, ReadsTheFormsItTakesAndRefusesTimesTheClockCannotHold) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;  // since 1970, UTC
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-12-14T19:00:00.000Z", 1'797'274'800'000},
        {"2026-12-14T20:30:00.5+01:30", 1'797'274'800'500},
        {"2026-12-14 19:00Z", 1'797'274'800'000},
        {"2262-04-11T23:47:15Z", 9'223'372'035'000},
        {"1677-09-01T00:00:00Z", std::nullopt},  // just before the clock's range
        {"2262-04-12T00:00:00Z", std::nullopt},  // just after it
        {"9214-01-01T00:00:00Z", std::nullopt},
        {"0001-01-01T00:00:00Z", std::nullopt},
        {"2026-02-30T00:00:00Z", std::nullopt},
        {"2026-12-14T24:00:00Z", std::nullopt},
        {"2026-12-14T19:00:00.Z", std::nullopt},
        {"2026-12-14", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseIsoDateTime(c.text);
        ASSERT_EQ(parsed.has_value(), c.ms.has_value());
        if (parsed) {
            EXPECT_EQ(duration_cast<milliseconds>(parsed->time_since_epoch()).count(), *c.ms);
        }
    }
}

TEST(SavedSignInDate, AFarExpiryMakesNoSession) {
    const SavedSignIn session{"https://issuer.example", "subject-1", "token-1",
                              system_clock::time_point(milliseconds(1'797'274'800'000))};
    std::string text = formatSavedSignIn(session);
    const auto back = parseSavedSignIn(text, "https://issuer.example");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->expiresAt, session.expiresAt);
    const std::size_t at = text.find("2026-12-14");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 4, "9214");
    EXPECT_FALSE(parseSavedSignIn(text, "https://issuer.example"));
}

}  // namespace
}  // namespace app
