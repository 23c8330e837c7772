#pragma once
// The viewer toolbar's system-action menu: locking the remote PC and sending
// Ctrl+Shift+Esc ("systemAction"; the secure screen, value 1, has no entry:
// no host on X11 can give it), and, when the
// host offers remote user actions, the dialogs that start a program or open
// a settings page (showUserActionDialog). Each entry is enabled by its bit
// of the status's "systemPermissions". After the button, marks show the last
// system action's error and the state of the last user action.

#include <map>

#include <QString>
#include <QWidget>

#include "app/core/task.hpp"

class QAction;
class QLabel;
class QMenu;
class QToolButton;

namespace app {

class LanController;
class ProgressRing;

// The tooltip of an entry the host does not permit, and of the two dialog
// entries while a user action awaits its result.
extern const char kNotPermittedText[];
extern const char kActionPendingText[];

// The mark texts (tooltips).
QString systemErrorText(std::int64_t code);
QString userActionErrorText(std::int64_t code);

class SystemActions : public QWidget {
public:
    // Values of the menu's entries.
    enum Value { secureScreen = 1, lock = 2, taskKeys = 3, runProgram = 4, openSettings = 5 };

    // The controller must outlive the menu.
    explicit SystemActions(LanController& controller, QWidget* parent = nullptr);
    ~SystemActions() override;

    // Every notification of the controller.
    void refresh();

    QToolButton* button() const noexcept { return button_; }
    QMenu* menu() const noexcept { return menu_; }
    // The entry of `value`; none for the secure screen.
    QAction* entry(int value) const {
        const auto found = entries_.find(value);
        return found != entries_.end() ? found->second : nullptr;
    }
    QAction* note() const noexcept { return note_; }

private:
    void choose(int value);
    Task<void> sendAction(int value);

    LanController& controller_;
    QToolButton* button_;
    QMenu* menu_;
    std::map<int, QAction*> entries_;
    QAction* divider_;
    QAction* note_;
    QLabel* systemError_;
    ProgressRing* pending_;
    QLabel* userError_;
    QLabel* completed_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

}  // namespace app
