#pragma once
// The two roots of the app: LanApp (the session app) and LocalMediaApp (the
// local preview app). Each is the root widget handed to the engine's host;
// it carries the app's one theme, keeps its options and its start-up error
// (also as the property "startupError", null when there is none) and the
// window title of its app. LanApp shows the root page LanPage, LocalMediaApp
// the local preview screen LocalPreview.

#include <optional>
#include <string>

#include <QWidget>

#include "app/core/fixed_settings.hpp"
#include "app/core/clock.hpp"
#include "app/session/lan_options.hpp"
#include "toolkit/binary_messenger.hpp"

namespace toolkit {
class AppHost;
}

namespace app {

class LanPage;
class LocalPreview;

class LanApp : public QWidget {
public:
    // The messenger (the app's side of the channels) and the clock must
    // outlive the root.
    LanApp(toolkit::BinaryMessenger& messenger, Clock& clock, LanOptions options,
           std::optional<std::string> startupError, AppSettings settings, QWidget* parent = nullptr,
           toolkit::AppHost* host = nullptr);

    const LanOptions& options() const noexcept { return options_; }
    const std::optional<std::string>& startupError() const noexcept { return startupError_; }
    const AppSettings& settings() const noexcept { return settings_; }
    LanPage* page() const noexcept { return page_; }

private:
    LanOptions options_;
    std::optional<std::string> startupError_;
    AppSettings settings_;
    LanPage* page_;
};

class LocalMediaApp : public QWidget {
public:
    // The messenger, the clock and the host (when given) must outlive the
    // root.
    LocalMediaApp(toolkit::BinaryMessenger& messenger, Clock& clock, LaunchOptions options,
                  std::optional<std::string> startupError, QWidget* parent = nullptr, toolkit::AppHost* host = nullptr);

    const LaunchOptions& options() const noexcept { return options_; }
    const std::optional<std::string>& startupError() const noexcept { return startupError_; }
    LocalPreview* preview() const noexcept { return preview_; }

private:
    LaunchOptions options_;
    std::optional<std::string> startupError_;
    LocalPreview* preview_;
};

// The Part's start of the app: chooses the app by the arguments, parses its
// options and builds its root under `parent`. A malformed option starts the
// same app with its default options and the option's message as start-up
// error.
QWidget* buildRoot(const std::vector<std::string>& arguments, const AppSettings& settings,
                   toolkit::BinaryMessenger& messenger, Clock& clock, QWidget* parent,
                   toolkit::AppHost* host = nullptr);

// What the entry point does: builds the root for the host's arguments and
// hands it to the host; with ZERAV_UI_MAP set, keeps the UI map (app/ui/ui_map.hpp)
// while the root lives. `clock` must outlive the app.
void startApp(toolkit::AppHost& host, const AppSettings& settings, Clock& clock);

}  // namespace app
