#pragma once
// The saved sign-in session: the runner keeps the text for the app through
// "identitySessionRead", "identitySessionWrite" and "identitySessionClear"
// on "remote.lan_media" and never looks inside it. The name of the store is
// kept from the Windows build; on Linux the runner protects the text for the
// current user with its own key file.
//
// The text is a JSON object with the keys in this order: "version" (1),
// "issuer", "clientId" ("zerav-desktop"), "subject", "accessToken",
// "expiresAt" (UTC, ISO 8601 with milliseconds and "Z").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/channel_client.hpp"
#include "app/core/task.hpp"

namespace app {

struct SavedSignIn {
    std::string issuer;
    std::string subject;
    std::string accessToken;
    std::chrono::system_clock::time_point expiresAt;
};

std::string formatSavedSignIn(const SavedSignIn& session);
// The session when the text is valid for `issuer`: a JSON object (depth
// limited), "version" 1, "issuer" equal, "clientId" "zerav-desktop", texts
// "subject" and "accessToken" not empty, "expiresAt" a date and time. Any
// mismatch gives nullopt; nothing is thrown.
std::optional<SavedSignIn> parseSavedSignIn(std::string_view text, std::string_view issuer);

// "2026-12-14T19:00:00.000Z"; parsing also takes other fractions and offsets.
std::string isoUtcMilliseconds(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseIsoDateTime(std::string_view text);

class WindowsIdentitySessionStore {
public:
    explicit WindowsIdentitySessionStore(ChannelClient& channel) : channel_(channel) {}

    // The saved text; empty when nothing is saved.
    Task<std::string> read();
    Task<void> write(std::string session);
    Task<void> clear();

private:
    ChannelClient& channel_;
};

}  // namespace app
