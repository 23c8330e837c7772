#pragma once
// Test support for the toolkit tests: one QApplication on the offscreen
// platform (unless the environment names another) and waiting on the event
// loop for a condition.

#include <chrono>
#include <cstdlib>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

namespace toolkit::testing {

inline QApplication& application() {
    static QApplication* app = [] {
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "toolkit_test";
        static char* argv[] = {name, nullptr};
        // Kept for the life of the process.
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `done` holds; false when it still does not hold
// after a generous safety limit (a hung test fails instead of blocking). The
// limit guards against a hang only: a window manager on a machine loaded far
// past its cores took over 20 s to activate a window.
template <class Done>
bool run_until(Done done) {
    application();
    QTimer ticker;
    ticker.start(5);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Processes whatever the event loop holds right now, a few rounds deep.
inline void drain_events() {
    for (int round = 0; round < 10; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace toolkit::testing
