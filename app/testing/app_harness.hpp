#pragma once
// The session app run in-process on a FakeRunner for screen tests: a
// temporary profile folder the runner reports, the runner's FakeClock, and
// helpers to poll, find widgets and save screenshots.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include "app/home/home_page.hpp"
#include "app/roots.hpp"
#include "app/session/lan_controller.hpp"
#include "app/session/lan_page.hpp"
#include "app/testing/test_support.hpp"
#include "app/viewer/viewer_page.hpp"
#include "toolkit/channel_contract.hpp"
#include "testing/temp_folder.hpp"

namespace app::testing {

// Saves `window` under build/test-artifacts/<test>/<name>.png, with the open
// popup menus.
inline void saveScreenshot(QWidget* window, const std::string& test, const std::string& name) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path folder = program.parent_path().parent_path() / "test-artifacts" / test;
    std::filesystem::create_directories(folder);
    drain_events();
    // The open popup menus are windows of their own: drawn where they are.
    QPixmap shot = window->grab();
    QPainter painter(&shot);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == window || !top->isVisible() || top->windowType() != Qt::Popup) continue;
        painter.drawPixmap(window->mapFromGlobal(top->pos()), top->grab());
    }
    painter.end();
    shot.save(QString::fromStdString((folder / (name + ".png")).string()));
}

class AppHarness {
public:
    // Starts the app with `arguments`; unless `withProfile` is false the
    // status already names a fresh profile folder.
    explicit AppHarness(std::vector<std::string> arguments = {}, AppSettings settings = {}, bool withProfile = true)
        : runner_(std::move(arguments), std::move(settings), clock_) {
        auto& status = runner_.status();
        status[contract::lan::key::kCanRetryInitialize] = false;
        if (withProfile) status[contract::lan::key::kProfilePath] = profile_.string();
    }

    void start() {
        runner_.start();
        settle();
    }

    FakeRunner& runner() { return runner_; }
    FakeClock& clock() { return clock_; }
    toolkit::EncodableMap& status() { return runner_.status(); }
    const std::filesystem::path& profile() const { return profile_; }

    LanApp* root() const { return runner_.window()->findChild<LanApp*>(QStringLiteral("LanApp")); }
    LanPage* page() const { return root()->page(); }
    LanController& controller() const { return page()->controller(); }
    HomePage* home() const { return page()->home(); }
    ViewerPage* viewer() const { return page()->viewer(); }

    template <class T = QWidget>
    T* find(const QString& name) const {
        return runner_.window()->findChild<T*>(name);
    }

    // Runs the event loop until nothing the app started is still under way
    // (a reply the test holds aside).
    void settle() {
        for (int round = 0; round < 200; ++round) {
            drain_events();
            // Widgets deleted later go as they would in the running loop.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            LanPage* lan = root() != nullptr ? page() : nullptr;
            if (lan == nullptr) return;
            const LanController& c = lan->controller();
            if (!c.refreshing() && !c.busy() && !c.libraryBusy()) {
                drain_events();
                return;
            }
            if (runner_.held(contract::lan::method::kStatus) + runner_.held(contract::lan::method::kStop) +
                    runner_.held(contract::lan::method::kRevokeControl) >
                0)
                return;
        }
    }

    // One poll period passes and its poll ends.
    void poll(int count = 1) {
        for (int i = 0; i < count; ++i) {
            clock_.advance(LanController::kPollPeriod);
            settle();
        }
    }

    // Saves the window under build/test-artifacts/<test>/<name>.png, with
    // the open popup menus drawn where they are.
    void screenshot(const std::string& test, const std::string& name) const {
        saveScreenshot(runner_.window(), test, name);
    }

private:
    FakeClock clock_;
    FakeRunner runner_;
    test_support::TempFolder temp_{"app-screens"};
    std::filesystem::path profile_ = temp_.path();
};

}  // namespace app::testing
