#include "app/update/update_controller.hpp"

#include "app/core/failure.hpp"

namespace app {
namespace {
using namespace std::chrono_literals;
constexpr Clock::Duration kCheckPeriod = 1800s;
}  // namespace

UpdateController::UpdateController(AppUpdater& updater, Clock& clock, std::function<bool()> canInstall)
    : updater_(updater), clock_(clock), canInstall_(std::move(canInstall)) {}

UpdateController::~UpdateController() = default;

void UpdateController::changed() {
    if (!disposed_) notifyListeners();
}

void UpdateController::start() {
    if (timer_ || disposed_) return;
    timer_ = clock_.periodic(kCheckPeriod, [this] { scope_.start(check(false)); });
    scope_.start(check(false));
}

Task<void> UpdateController::check(bool manual) {
    if (disposed_ || phase_ == UpdatePhase::downloading || phase_ == UpdatePhase::applying) co_return;
    if (!checking_) {
        Task<void> running = runCheck(manual);
        co_await std::move(running);
        co_return;
    }
    // Join the running check; a manual request then gets a manual check of its own.
    Completion<> done;
    joined_.push_back(done.resolver());
    co_await done;
    if (manual && !disposed_) {
        Task<void> again = check(true);
        co_await std::move(again);
    }
}

Task<void> UpdateController::runCheck(bool manual) {
    checking_ = true;
    checkError_.reset();
    changed();
    try {
        Task<std::optional<AppRelease>> checking = updater_.check(manual);
        std::optional<AppRelease> found = co_await std::move(checking);
        if (!disposed_) {
            release_ = std::move(found);
            if (!release_) {
                phase_ = UpdatePhase::idle;
                installError_.reset();
            }
        }
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        checkError_ = failureText(failure);
    }
    checking_ = false;
    changed();
    for (const auto& waiter : std::exchange(joined_, {})) waiter.resolve();
}

Task<void> UpdateController::install() {
    if (disposed_ || phase_ == UpdatePhase::downloading || phase_ == UpdatePhase::applying || checking_ || !release_)
        co_return;
    phase_ = UpdatePhase::downloading;
    progress_ = 0;
    installError_.reset();
    changed();
    const AppRelease release = *release_;
    std::function<void(double)> onProgress = [this](double value) {
        if (disposed_) return;
        progress_ = value;
        if (value >= 1) phase_ = UpdatePhase::applying;
        changed();
    };
    try {
        Task<void> installing = updater_.install(release, canInstall_, std::move(onProgress));
        co_await std::move(installing);
        if (disposed_) co_return;
        phase_ = UpdatePhase::applying;
        restarting_ = true;
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        if (disposed_) co_return;
        phase_ = UpdatePhase::failed;
        installError_ = failureText(failure);
    }
    changed();
}

void UpdateController::startInstall() { scope_.start(install()); }

Task<void> UpdateController::skip() {
    if (!release_ || phase_ == UpdatePhase::downloading || phase_ == UpdatePhase::applying) co_return;
    Task<void> skipping = updater_.skip(*release_);
    co_await std::move(skipping);
    if (disposed_) co_return;
    release_.reset();
    phase_ = UpdatePhase::idle;
    installError_.reset();
    changed();
}

void UpdateController::dispose() {
    if (disposed_) return;
    disposed_ = true;
    timer_.reset();
    updater_.dispose();
    removeAllListeners();
}

}  // namespace app
