#pragma once
// Fixed settings of the app: the product server's base address and the
// sign-in issuer's address. Built in with the CMake cache settings
// ZERAV_SERVER_URL and ZERAV_ISSUER_URL (empty by default); environment
// variables of the same names override them at run time. An empty server
// address means no product server: LAN only, no updater, an inert server
// client.

#include <string>

namespace app {

struct AppSettings {
    std::string serverUrl;
    std::string issuerUrl;

    bool hasServer() const noexcept { return !serverUrl.empty(); }

    // The built-in values, each replaced by its environment variable when
    // that is set (an empty variable clears the value).
    static AppSettings fromEnvironment(std::string builtInServerUrl, std::string builtInIssuerUrl);
};

}  // namespace app
