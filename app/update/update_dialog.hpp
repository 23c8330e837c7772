#pragma once
// The update dialog: the installed and the latest version, the state of the
// check or installation, and the actions that fit it (skip, close or
// minimise, install or retry, check again). It follows the update
// controller on every change; closing or minimising it never stops a
// download. A click outside does not close it.

#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "app/core/change_notifier.hpp"
#include "app/core/task.hpp"
#include "app/ui/widget_kit.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace app {

class UpdateController;

// The dialog's version panel: "RELEASE / STABLE", "현재 버전: " and, after
// a divider, "최신 버전: " in a larger, semi-bold style.
class VersionSummary : public QWidget {
public:
    VersionSummary(const QString& current, const QString& latest, QWidget* parent = nullptr);
    void set(const QString& current, const QString& latest);
    QString current() const;
    QString latest() const;

private:
    QLabel* current_;
    QLabel* latest_;
};

// The texts of the version panel for the controller's state.
QString updateCurrentVersionText(const UpdateController& controller);
QString updateLatestVersionText(const UpdateController& controller);

class UpdateCheckDialog : public OverlayDialog {
public:
    static constexpr int kContentWidth = 480;

    // The controller must outlive the dialog. With `manual`, a manual check
    // starts once the dialog has been drawn, if it is still open.
    UpdateCheckDialog(QWidget* root, UpdateController& controller, bool manual);
    ~UpdateCheckDialog() override;

    const std::optional<std::string>& ownError() const noexcept { return ownError_; }

private:
    void refresh();
    Task<void> skip();

    UpdateController& controller_;
    std::optional<std::string> ownError_;
    bool skipping_ = false;

    VersionSummary* versions_;
    QProgressBar* progress_;
    QLabel* stateText_;
    QLabel* stateNote_;
    QLabel* stateDetail_;
    QLabel* error_;
    QLabel* cleanup_;
    QPushButton* skip_;
    QPushButton* close_;
    QToolButton* minimize_;
    QPushButton* install_;
    QPushButton* recheck_;
    ChangeNotifier::Subscription subscription_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

}  // namespace app
