#pragma once
// The dialog that asks the host to start a program or to open a settings
// page ("userAction"). showUserActionDialog turns remote input off first,
// then shows the dialog for the control generation of that moment; the
// dialog can send only for that generation. It follows the controller on
// every change: a revoked or renewed grant shows "이 요청의 권한이
// 회수되었습니다." and keeps the request button disabled.
//
// The host decides what it runs: the dialog checks only that the trimmed
// target is not empty.

#include <cstdint>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/core/change_notifier.hpp"
#include "app/core/task.hpp"
#include "app/ui/widget_kit.hpp"

class QLabel;
class QPushButton;

namespace app {

class LanController;

inline constexpr std::size_t kUserActionTargetLimit = 2048;
inline constexpr std::size_t kUserActionArgumentsLimit = 4096;

class UserActionDialog : public OverlayDialog {
public:
    static constexpr int kContentWidth = 460;

    // Listens to the controller while both exist; the controller goes only
    // together with the root view, which takes the dialog with it.
    UserActionDialog(QWidget* root, LanController& controller, std::int64_t generation, bool programRun);
    ~UserActionDialog() override;

    std::int64_t generation() const noexcept { return generation_; }
    bool programRun() const noexcept { return programRun_; }
    BoundedTextField* target() const noexcept { return target_; }
    BoundedTextField* arguments() const noexcept { return arguments_; }
    QPushButton* submit() const noexcept { return submit_; }

private:
    bool allowed() const;
    void refresh();
    Task<void> send();

    LanController* controller_;
    std::int64_t generation_;
    bool programRun_;
    BoundedTextField* target_;
    BoundedTextField* arguments_ = nullptr;
    QLabel* revoked_;
    QPushButton* submit_;
    ChangeNotifier::Subscription subscription_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

// Turns remote input off, then shows the dialog for the current control
// generation (only while `context` exists and the grant still holds) and
// completes when it is closed. Input is not armed again afterwards.
Task<void> showUserActionDialog(QWidget* context, LanController& controller, bool programRun);

}  // namespace app
