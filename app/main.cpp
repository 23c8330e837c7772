// The entry point of the app library (data/app.so) that the runner's engine
// loads and calls.

#include "app/roots.hpp"
#include "app/core/fixed_settings.hpp"
#include "app/core/clock.hpp"
#include "toolkit/engine.hpp"

#ifndef ZERAV_SERVER_URL
#define ZERAV_SERVER_URL ""
#endif
#ifndef ZERAV_ISSUER_URL
#define ZERAV_ISSUER_URL ""
#endif
#ifndef ZERAV_WEB_URL
#define ZERAV_WEB_URL ""
#endif

namespace app {

void main(toolkit::AppHost& host) {
    const AppSettings settings = AppSettings::fromEnvironment(ZERAV_SERVER_URL, ZERAV_ISSUER_URL, ZERAV_WEB_URL);
    startApp(host, settings, Clock::system());
}

}  // namespace app

TOOLKIT_APP_ENTRY_POINT(host) { app::main(*host); }
