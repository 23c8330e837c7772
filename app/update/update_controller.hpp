#pragma once
// What the update button and the update dialog show: the offered release,
// the install phase, the download progress and the last errors, with a check
// at start and every 1800 seconds. Owned by the root page.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/update/updater.hpp"
#include "app/core/change_notifier.hpp"
#include "app/core/clock.hpp"
#include "app/core/task.hpp"

namespace app {

enum class UpdatePhase { idle, downloading, applying, failed };

class UpdateController : public ChangeNotifier {
public:
    // `canInstall` answers whether an installation may start now. Both
    // `updater` and `clock` must outlive the controller.
    UpdateController(AppUpdater& updater, Clock& clock, std::function<bool()> canInstall);
    ~UpdateController() override;

    // A check now and then every 1800 s (automatic checks).
    void start();
    Task<void> check(bool manual = false);
    Task<void> install();
    // Runs install() in the controller's own scope: closing the view that
    // asked for it does not stop the installation.
    void startInstall();
    Task<void> skip();
    void dispose();

    AppUpdater& updater() noexcept { return updater_; }
    const AppUpdater& updater() const noexcept { return updater_; }
    const std::optional<AppRelease>& release() const noexcept { return release_; }
    UpdatePhase phase() const noexcept { return phase_; }
    double progress() const noexcept { return progress_; }
    const std::optional<std::string>& checkError() const noexcept { return checkError_; }
    const std::optional<std::string>& installError() const noexcept { return installError_; }
    bool checking() const noexcept { return checking_; }
    // The runner accepted the installation: the program quits and the
    // installer starts it again.
    bool restarting() const noexcept { return restarting_; }

private:
    Task<void> runCheck(bool manual);
    void changed();

    AppUpdater& updater_;
    Clock& clock_;
    std::function<bool()> canInstall_;
    std::optional<AppRelease> release_;
    UpdatePhase phase_ = UpdatePhase::idle;
    double progress_ = 0;
    std::optional<std::string> checkError_;
    std::optional<std::string> installError_;
    bool checking_ = false;
    bool restarting_ = false;
    bool disposed_ = false;
    std::unique_ptr<Timer> timer_;
    // Callers waiting for the running check.
    std::vector<Completion<>::Resolver> joined_;
    TaskScope scope_;
};

}  // namespace app
