#pragma once
// The device-password panel: shown instead of the remote screen while the
// host user is asked for consent and the host offers access by device
// password. The typed password goes to "authenticatePassword"; the field is
// emptied after every send and before the panel goes, and the UTF-8 copy
// made for the command is wiped once the channel has it.

#include <QWidget>

#include "app/core/task.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace app {

class LanController;

class PasswordPanel : public QWidget {
public:
    // The controller must outlive the panel.
    explicit PasswordPanel(LanController& controller, QWidget* parent = nullptr);
    ~PasswordPanel() override;

    void refresh();
    QLineEdit* field() const noexcept { return field_; }
    bool sending() const noexcept { return sending_; }

private:
    void send();
    Task<void> sendStep();

    LanController& controller_;
    QLineEdit* field_;
    QLabel* error_;
    QPushButton* submit_;
    bool sending_ = false;
    TaskScope scope_;
};

}  // namespace app
