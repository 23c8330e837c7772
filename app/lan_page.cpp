#include "app/lan_page.hpp"

#include <utility>

#include <QVBoxLayout>

#include "app/home_page.hpp"
#include "app/lan_controller.hpp"
#include "app/viewer_page.hpp"

namespace app {

LanPage::LanPage(toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings, const LanOptions& options,
                 std::optional<std::string> startupError, toolkit::AppHost* host, QWidget* parent)
    : QWidget(parent),
      messenger_(messenger),
      host_(host),
      clock_(clock),
      settings_(settings),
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
    // The screens hold the controller: they go first.
    delete viewer_.data();
    delete home_.data();
    scope_.cancelAll();
    controller_->removeListener(listener_);
    controller_->dispose();
}

HomePage* LanPage::home() const noexcept { return home_; }
ViewerPage* LanPage::viewer() const noexcept { return viewer_; }

void LanPage::openUpdate(bool) {}

void LanPage::changed() {
    if (controller_->disposed()) return;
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
        retire(std::exchange(home_, nullptr));
        viewer_ = new ViewerPage(*controller_, ViewerServices{&messenger_, &clock_, host_});
        layout()->addWidget(viewer_);
    } else if (!viewer && !home_) {
        retire(std::exchange(viewer_, nullptr));
        home_ = new HomePage(*controller_, messenger_, clock_, settings_, [this] { openUpdate(true); });
        layout()->addWidget(home_);
    }
    if (viewer_) viewer_->refresh();
    if (home_) home_->refresh();
}

}  // namespace app
