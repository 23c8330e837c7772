#include "app/session/lan_page.hpp"

#include <utility>

#include <QtGlobal>

#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/home/home_page.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/update/update_button.hpp"
#include "app/update/update_controller.hpp"
#include "app/update/update_dialog.hpp"
#include "app/update/updater.hpp"
#include "app/viewer/viewer_page.hpp"
#include "remote/common/release_format.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

LanPage::LanPage(toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings, const LanOptions& options,
                 std::optional<std::string> startupError, toolkit::AppHost* host, QWidget* parent)
    : QWidget(parent),
      messenger_(messenger),
      host_(host),
      clock_(clock),
      settings_(settings),
      desktop_(messenger, kDesktopChannel),
      scope_([](const std::exception& failure) { qWarning("root page: %s", failure.what()); }) {
    setObjectName(QStringLiteral("lanPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const bool failed = startupError.has_value();
    controller_ = std::make_unique<LanController>(messenger, clock, std::move(settings), std::move(startupError));
    listener_ = controller_->addListener([this] { changed(); });
    changed();
    if (!failed) scope_.start(controller_->initialize(options.initializeArguments()));
}

LanPage::~LanPage() {
    // The dialog and the screens hold the controllers: they go first.
    delete updateDialog_.data();
    delete viewer_.data();
    delete home_.data();
    if (updates_) updates_->dispose();
    scope_.cancelAll();
    controller_->removeListener(listener_);
    controller_->dispose();
}

HomePage* LanPage::home() const noexcept { return home_; }
ViewerPage* LanPage::viewer() const noexcept { return viewer_; }

UpdateCheckDialog* LanPage::updateDialog() const noexcept { return updateDialog_; }

void LanPage::openUpdate(bool manual) {
    if (!updates_) {
        // Nothing to check with: say why instead of doing nothing.
        if (manual && updaterRefused_) {
            showSnackBar(overlayRoot(this), QString::fromStdString(updaterRefusal_), clock_);
        } else if (manual && !settings_.hasServer()) {
            scope_.start(tellWhyNotChecked());
        }
        return;
    }
    if (updateDialogOpen_) return;
    updateDialogOpen_ = true;
    updateDialog_ = new UpdateCheckDialog(overlayRoot(this), *updates_, manual);
    updateDialog_->setOnClosed([this] { updateDialogOpen_ = false; });
}

Task<void> LanPage::tellWhyNotChecked() {
    bool packaged = false;
    try {
        Task<toolkit::EncodableValue> asking =
            desktop_.invoke(contract::desktop::method::kVersion, toolkit::EncodableValue(toolkit::EncodableMap{}));
        const toolkit::EncodableValue reply = co_await std::move(asking);
        packaged = boolOr(asMap(reply), contract::desktop::key::kPackageManaged, false);
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
    }
    showSnackBar(overlayRoot(this),
                 packaged ? QString::fromUtf8(remote::release::kPackageManagedText)
                          : QStringLiteral("업데이트 서버가 설정되지 않아 업데이트를 확인할 수 없습니다."),
                 clock_);
}

bool LanPage::installAllowed() const {
    const std::string phase = controller_->phase();
    if (phase != "idle" && phase != "closed" && phase != "failed") return false;
    const ServerClient& server = controller_->server();
    return !server.sessionId().has_value() && !server.requesting();
}

void LanPage::checkForUpdate() {
    if (updates_ || updaterRefused_ || !settings_.hasServer()) return;
    const std::string folder = textOr(controller_->status(), contract::lan::key::kProfilePath);
    if (folder.empty()) return;
    AppUpdater::Invoke invoke = [this](std::string method, toolkit::EncodableMap arguments) {
        return desktop_.invoke(std::move(method), toolkit::EncodableValue(std::move(arguments)));
    };
    try {
        updater_ = std::make_unique<AppUpdater>(folder, std::move(invoke), clock_,
                                                AppUpdater::Settings{settings_.serverUrl, {}});
    } catch (const std::exception& failure) {
        // An address the updater refuses stays refused for the app's life.
        if (!isOrdinary(failure)) throw;
        updaterRefused_ = true;
        updaterRefusal_ = failureText(failure);
        qWarning("root page: %s", failure.what());
        return;
    }
    updates_ = std::make_unique<UpdateController>(*updater_, clock_, [this] { return installAllowed(); });
    updates_->start();
    if (home_) home_->setUpdateButton(new UpdateButton(*updates_, [this] { openUpdate(false); }));
}

void LanPage::changed() {
    if (controller_->disposed()) return;
    checkForUpdate();
    const bool viewer = controller_->showViewer();
    // The screen that goes may be inside one of its own handlers (a click or
    // a key started the connect): it is deleted later, from the event loop.
    const auto retire = [](QWidget* screen) {
        if (screen == nullptr) return;
        screen->hide();
        screen->setParent(nullptr);
        screen->deleteLater();
    };
    if (viewer && !viewer_) {
        if (home_) typedCode_ = home_->typedCode();
        retire(std::exchange(home_, nullptr));
        viewer_ = new ViewerPage(*controller_, ViewerServices{&messenger_, &clock_, host_});
        layout()->addWidget(viewer_);
    } else if (!viewer && !home_) {
        retire(std::exchange(viewer_, nullptr));
        home_ = new HomePage(*controller_, messenger_, clock_, settings_, [this] { openUpdate(true); });
        home_->setTypedCode(typedCode_);
        if (updates_) home_->setUpdateButton(new UpdateButton(*updates_, [this] { openUpdate(false); }));
        layout()->addWidget(home_);
    }
    if (viewer_) viewer_->refresh();
    if (home_) home_->refresh();
}

}  // namespace app
