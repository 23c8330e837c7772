#pragma once
// The settings section "관리자 제어": whether the administrator input
// service is usable by this account, and buttons that start its setup,
// reinstallation or removal. The setup runs outside the app (an
// authentication prompt, then the setup program); the user refreshes the
// status when it is done, nothing polls.

#include <optional>

#include <QString>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/task.hpp"

class QLabel;
class QPushButton;

namespace app {

class LanController;

inline constexpr char kAdminConfigureStartedText[] = "관리자 인증과 설치·제거를 완료한 뒤 상태 새로고침을 눌러 주세요.";

class AdminControlSettings : public QWidget {
public:
    // The controller, the messenger and the clock must outlive the editor.
    AdminControlSettings(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock,
                         QWidget* parent = nullptr);
    ~AdminControlSettings() override;

    // Takes the status, the session phase and the error into the widgets.
    void refresh();
    void refreshStatus();
    void configure(bool remove);

    const std::optional<int>& status() const noexcept { return status_; }
    bool busy() const noexcept { return busy_; }

private:
    Task<void> statusStep();
    Task<void> configureStep(bool remove);

    LanController& controller_;
    ChannelClient lan_;
    Clock& clock_;

    std::optional<int> status_;
    std::optional<QString> error_;
    bool busy_ = false;

    QLabel* title_ = nullptr;
    QLabel* statusIcon_ = nullptr;
    QLabel* statusText_ = nullptr;
    QLabel* codeText_ = nullptr;
    QLabel* activeWarning_ = nullptr;
    QLabel* errorText_ = nullptr;
    QPushButton* register_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* refresh_ = nullptr;

    // Destroyed first: no step outlives the editor's members.
    TaskScope scope_;
};

}  // namespace app
