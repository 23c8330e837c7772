#pragma once
// The root page of the session app: owns the session controller for the
// app's whole life and shows the viewer screen while the controller says so,
// else the home screen. It shows nothing of its own.

#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "app/app_settings.hpp"
#include "app/clock.hpp"
#include "app/lan_options.hpp"
#include "app/task.hpp"
#include "toolkit/binary_messenger.hpp"

namespace toolkit {
class AppHost;
}

namespace app {

class LanController;
class HomePage;
class ViewerPage;

class LanPage : public QWidget {
public:
    // The messenger and the clock must outlive the page. With a start-up
    // error no "initialize" is sent and the error is the controller's first
    // visible error.
    LanPage(toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings, const LanOptions& options,
            std::optional<std::string> startupError, toolkit::AppHost* host = nullptr, QWidget* parent = nullptr);
    ~LanPage() override;

    LanController& controller() const noexcept { return *controller_; }
    HomePage* home() const noexcept;
    ViewerPage* viewer() const noexcept;

    // The update dialog (not built yet: no updater exists, so it returns at
    // once as it does before the runner names the profile folder).
    void openUpdate(bool manual = false);

private:
    void changed();

    toolkit::BinaryMessenger& messenger_;
    toolkit::AppHost* host_;
    Clock& clock_;
    AppSettings settings_;
    std::unique_ptr<LanController> controller_;
    QPointer<HomePage> home_;
    QPointer<ViewerPage> viewer_;
    int listener_ = 0;
    TaskScope scope_;
};

}  // namespace app
