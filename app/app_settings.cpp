#include "app/app_settings.hpp"

#include <cstdlib>

namespace app {

AppSettings AppSettings::fromEnvironment(std::string builtInServerUrl, std::string builtInIssuerUrl) {
    AppSettings settings{std::move(builtInServerUrl), std::move(builtInIssuerUrl)};
    if (const char* server = std::getenv("ZERAV_SERVER_URL")) settings.serverUrl = server;
    if (const char* issuer = std::getenv("ZERAV_ISSUER_URL")) settings.issuerUrl = issuer;
    return settings;
}

}  // namespace app
