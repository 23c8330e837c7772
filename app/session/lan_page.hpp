#pragma once
// The root page of the session app: owns the session controller for the
// app's whole life and shows the viewer screen while the controller says so,
// else the home screen. It shows nothing of its own.

#include <memory>
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

#include "app/core/fixed_settings.hpp"
#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/session/lan_options.hpp"
#include "app/core/task.hpp"
#include "toolkit/binary_messenger.hpp"

namespace toolkit {
class AppHost;
}

namespace app {

class AppUpdater;
class LanController;
class HomePage;
class UpdateCheckDialog;
class UpdateController;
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

    // Opens the update dialog (with `manual`, it checks once more) unless
    // no update controller exists yet or a dialog opened here is still on
    // screen.
    void openUpdate(bool manual = false);
    bool updateDialogOpen() const noexcept { return updateDialogOpen_; }
    UpdateCheckDialog* updateDialog() const noexcept;

    // The update controller: none until the runner names the profile folder
    // (and never without a product-server address).
    UpdateController* updates() const noexcept { return updates_.get(); }
    // Whether an installation may start now: no session phase under way and
    // the server client has neither a session nor a pending request.
    bool installAllowed() const;

private:
    void changed();
    // Creates the updater once the status names the profile folder.
    void checkForUpdate();
    // Without a server address: says that apt updates a package's copy, else
    // that no update server is set.
    Task<void> tellWhyNotChecked();

    toolkit::BinaryMessenger& messenger_;
    toolkit::AppHost* host_;
    Clock& clock_;
    AppSettings settings_;
    ChannelClient desktop_;
    std::unique_ptr<LanController> controller_;
    // After the controller: they go first.
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<UpdateController> updates_;
    bool updaterRefused_ = false;
    // Why there is no updater when the product server's address was refused.
    std::string updaterRefusal_;
    bool updateDialogOpen_ = false;
    QPointer<UpdateCheckDialog> updateDialog_;
    QPointer<HomePage> home_;
    QPointer<ViewerPage> viewer_;
    // The home screen's code field while the viewer screen stands in its
    // place.
    QString typedCode_;
    int listener_ = 0;
    TaskScope scope_;
};

}  // namespace app
