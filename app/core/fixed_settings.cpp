#include "app/core/fixed_settings.hpp"

#include <cstdlib>

namespace app {

AppSettings AppSettings::fromEnvironment(std::string builtInServerUrl, std::string builtInIssuerUrl,
                                         std::string builtInWebUrl) {
    AppSettings settings{std::move(builtInServerUrl), std::move(builtInIssuerUrl), std::move(builtInWebUrl)};
    if (const char* server = std::getenv("ZERAV_SERVER_URL")) settings.serverUrl = server;
    if (const char* issuer = std::getenv("ZERAV_ISSUER_URL")) settings.issuerUrl = issuer;
    if (const char* web = std::getenv("ZERAV_WEB_URL")) settings.webUrl = web;
    return settings;
}

std::string AppSettings::signInIssuer() const {
    if (!issuerUrl.empty() || serverUrl.empty()) return issuerUrl;
    std::string base = serverUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/issuer";
}

}  // namespace app
