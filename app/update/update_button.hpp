#pragma once
// The home screen's update button: shown only while a release is offered;
// its label, tooltip and icon follow the install phase (a progress ring
// while downloading or applying). Pressing it runs the root page's action,
// which opens the update dialog; it is run once by itself when the runner
// accepted the installation, so that the dialog says the program restarts.

#include <functional>

#include <QPushButton>
#include <QString>

#include "app/core/change_notifier.hpp"

class QLabel;

namespace app {

class ProgressRing;
class UpdateController;

// The button's label and tooltip for the controller's state.
QString updateButtonLabel(const UpdateController& controller);
QString updateButtonTooltip(const UpdateController& controller);

class UpdateButton : public QPushButton {
public:
    // The controller must outlive the button.
    UpdateButton(UpdateController& controller, std::function<void()> action, QWidget* parent = nullptr);
    ~UpdateButton() override;

    ProgressRing* ring() const noexcept { return ring_; }
    // The text shown beside the icon.
    QString label() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    void refresh();

private:
    UpdateController& controller_;
    std::function<void()> action_;
    ProgressRing* ring_;
    QLabel* icon_;
    QLabel* text_;
    ChangeNotifier::Subscription subscription_;
    bool announced_ = false;
};

}  // namespace app
