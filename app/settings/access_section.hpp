#pragma once
// The unattended-access editor of the settings screen: the device password
// and the devices that are always allowed, each with the permission profile
// it gets. The policy lives in the runner: the editor reads it with
// "accessSettings" (directly on the channel) and changes it with four
// commands through the controller, reading it again after each accepted
// one. Both password fields are emptied after every command and before they
// go; the UTF-8 copy made for a command is wiped once the channel has it.

#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/task.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/encodable_value.hpp"

class QComboBox;
class QLabel;
class QLayoutItem;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace app {

class LanController;

inline constexpr char kPasswordRuleText[] = "8자 이상의 비밀번호를 두 칸에 동일하게 입력해 주세요.";
inline constexpr char kDeletedProfileText[] = "삭제된 프로필 · 접속 차단됨";
inline constexpr std::size_t kMinAccessPasswordLength = 8;  // code points

class AccessSection : public QWidget {
public:
    // The controller and the messenger must outlive the editor.
    AccessSection(LanController& controller, toolkit::BinaryMessenger& messenger, QWidget* parent = nullptr);
    ~AccessSection() override;

    // Takes the controller's state (profiles, recent devices, library
    // aliases) into the widgets.
    void refresh();

    bool busy() const noexcept { return busy_; }
    const std::optional<toolkit::EncodableMap>& accessSettings() const noexcept { return settings_; }
    const std::string& selectedProfile() const noexcept { return selectedProfile_; }
    const std::optional<std::string>& selectedDevice() const noexcept { return selectedDevice_; }
    const QString& error() const noexcept { return error_; }

    // A device's label: its alias, else the status's display code, else the code.
    QString deviceLabel(const std::string& code) const;

protected:
    // Leaving the page takes the password rule's message with it.
    void hideEvent(QHideEvent* event) override;

private:
    void setPassword();
    void change(std::string method, toolkit::EncodableMap arguments);
    Task<void> changeStep(std::string method, toolkit::EncodableMap arguments);
    Task<void> loadStep();
    void clearFields();
    void showTrusted();

    LanController& controller_;
    ChannelClient lan_;
    std::optional<toolkit::EncodableMap> settings_;
    std::string selectedProfile_ = "basic";
    std::optional<std::string> selectedDevice_;
    QString error_;
    bool busy_ = true;

    QComboBox* profile_ = nullptr;
    QLabel* passwordState_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirm_ = nullptr;
    QPushButton* setButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QComboBox* device_ = nullptr;
    QPushButton* trustButton_ = nullptr;
    QLabel* trustState_ = nullptr;
    QWidget* trustedList_ = nullptr;
    QVBoxLayout* trustedLayout_ = nullptr;
    QLabel* trustedEmpty_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    // The error stands under the password buttons when it is the password's
    // own, else at the end.
    bool passwordError_ = false;
    QVBoxLayout* column_ = nullptr;
    QLayoutItem* passwordButtons_ = nullptr;
    // What the trusted rows and the drop-downs were last built from.
    QString shownTrusted_;
    QString shownProfiles_;
    QString shownDevices_;

    // Destroyed first: no step outlives the editor's members.
    TaskScope scope_;
};

}  // namespace app
