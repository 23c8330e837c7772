#pragma once
// Fixed settings of the app: the product server's base address, the
// sign-in issuer's address and the product's web address (shown in the
// about text). Built in with the CMake cache settings ZERAV_SERVER_URL,
// ZERAV_ISSUER_URL and ZERAV_WEB_URL (empty by default); environment
// variables of the same names override them at run time. An empty server
// address means no product server: LAN only, no updater, an inert server
// client. Without an issuer address the sign-in goes to the issuer that
// the product server itself serves, at its address followed by "/issuer".

#include <cstdint>
#include <optional>
#include <string>

namespace app {

struct AppSettings {
    std::string serverUrl;
    std::string issuerUrl;
    std::string webUrl = {};
    // The sign-in's loopback redirect port and browser program; none keeps
    // the sign-in's own (port 43827, xdg-open). Only tests set them (a free
    // port, a browser stand-in); nothing reads them from the environment.
    std::optional<std::uint16_t> redirectPort = {};
    std::optional<std::string> browserProgram = {};

    bool hasServer() const noexcept { return !serverUrl.empty(); }

    // The issuer the sign-in uses: `issuerUrl`, or when that is empty the
    // server address (without a trailing "/") followed by "/issuer"; empty
    // without a server.
    std::string signInIssuer() const;

    // The built-in values, each replaced by its environment variable when
    // that is set (an empty variable clears the value).
    static AppSettings fromEnvironment(std::string builtInServerUrl, std::string builtInIssuerUrl,
                                       std::string builtInWebUrl = {});
};

}  // namespace app
