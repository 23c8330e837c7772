#include "app/app_roots.hpp"

#include <algorithm>

#include <QLocale>
#include <QString>
#include <QVariant>

#include "app/failure.hpp"

namespace app {
namespace {

void prepareRoot(QWidget* root, const char* name, const QString& title, const std::optional<std::string>& error) {
    root->setObjectName(QString::fromLatin1(name));
    root->setWindowTitle(title);
    // The texts are Korean throughout; en-US is the only locale.
    root->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    root->setProperty("startupError", error ? QVariant(QString::fromStdString(*error)) : QVariant());
}

}  // namespace

LanApp::LanApp(LanOptions options, std::optional<std::string> startupError, AppSettings settings, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      startupError_(std::move(startupError)),
      settings_(std::move(settings)) {
    prepareRoot(this, "LanApp", QStringLiteral("Talvo Zerav"), startupError_);
}

LocalMediaApp::LocalMediaApp(LaunchOptions options, std::optional<std::string> startupError, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), startupError_(std::move(startupError)) {
    prepareRoot(this, "LocalMediaApp", QStringLiteral("로컬 화면 미리보기"), startupError_);
}

QWidget* buildRoot(const std::vector<std::string>& arguments, const AppSettings& settings, QWidget* parent) {
    if (isPreviewMode(arguments)) {
        std::vector<std::string> previewArguments;
        std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(previewArguments),
                     [](const std::string& argument) { return argument != "--local"; });
        try {
            return new LocalMediaApp(LaunchOptions::parse(previewArguments), std::nullopt, parent);
        } catch (const FormatFailure& failure) {
            return new LocalMediaApp(LaunchOptions::fallback(), std::string(failure.what()), parent);
        }
    }
    try {
        return new LanApp(LanOptions::parse(arguments), std::nullopt, settings, parent);
    } catch (const FormatFailure& failure) {
        return new LanApp(LanOptions(), std::string(failure.what()), settings, parent);
    }
}

}  // namespace app
