#include "app/roots.hpp"

#include <algorithm>

#include <QLocale>
#include <QString>
#include <QVariant>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/session/lan_page.hpp"
#include "app/preview/local_preview.hpp"
#include "app/ui/ui_map.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/engine.hpp"

namespace app {
namespace {

void prepareRoot(QWidget* root, const char* name, const QString& title, const std::optional<std::string>& error) {
    root->setObjectName(QString::fromLatin1(name));
    root->setWindowTitle(title);
    // The one theme, with the en-US locale; overlays (dialogs, snack bars)
    // go on this widget.
    ZeravTheme::apply(root);
    root->setProperty("overlayRoot", true);
    root->setProperty("startupError", error ? QVariant(QString::fromStdString(*error)) : QVariant());
}

}  // namespace

LanApp::LanApp(toolkit::BinaryMessenger& messenger, Clock& clock, LanOptions options,
               std::optional<std::string> startupError, AppSettings settings, QWidget* parent, toolkit::AppHost* host)
    : QWidget(parent),
      options_(std::move(options)),
      startupError_(std::move(startupError)),
      settings_(std::move(settings)) {
    prepareRoot(this, "LanApp", QStringLiteral("Talvo Zerav"), startupError_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new LanPage(messenger, clock, settings_, options_, startupError_, host);
    layout->addWidget(page_);
}

LocalMediaApp::LocalMediaApp(toolkit::BinaryMessenger& messenger, Clock& clock, LaunchOptions options,
                             std::optional<std::string> startupError, QWidget* parent, toolkit::AppHost* host)
    : QWidget(parent), options_(std::move(options)), startupError_(std::move(startupError)) {
    prepareRoot(this, "LocalMediaApp", QStringLiteral("로컬 화면 미리보기"), startupError_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    preview_ = new LocalPreview(messenger, clock, host, options_, startupError_);
    layout->addWidget(preview_);
}

QWidget* buildRoot(const std::vector<std::string>& arguments, const AppSettings& settings,
                   toolkit::BinaryMessenger& messenger, Clock& clock, QWidget* parent, toolkit::AppHost* host) {
    if (isPreviewMode(arguments)) {
        // The preview runs beside any instance: the runner's profile folder
        // means nothing to it.
        std::vector<std::string> previewArguments;
        std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(previewArguments),
                     [](const std::string& argument) {
                         return argument != "--local" && !argument.starts_with("--profile-dir=");
                     });
        try {
            return new LocalMediaApp(messenger, clock, LaunchOptions::parse(previewArguments), std::nullopt, parent,
                                     host);
        } catch (const FormatFailure& failure) {
            return new LocalMediaApp(messenger, clock, LaunchOptions::fallback(), std::string(failure.what()), parent,
                                     host);
        }
    }
    try {
        LanOptions options = LanOptions::parse(arguments);
        return new LanApp(messenger, clock, std::move(options), std::nullopt, settings, parent, host);
    } catch (const FormatFailure& failure) {
        return new LanApp(messenger, clock, LanOptions(), std::string(failure.what()), settings, parent, host);
    }
}

void startApp(toolkit::AppHost& host, const AppSettings& settings, Clock& clock) {
    QWidget* root = buildRoot(host.arguments(), settings, host.messenger(), clock, host.root_parent(), &host);
    host.set_root_view(root);
    startUiMap(root, clock);
}

}  // namespace app
