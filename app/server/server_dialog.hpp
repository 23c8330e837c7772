#pragma once
// The server connection dialog ("ZERAV 서버 연결"): signs in to the account
// service, registers this PC under a device name, or connects again. The
// work is the server client's; the dialog shows progress and the outcome.
// A click outside closes it; a sign-in still running is then cancelled, a
// registration or connection runs on.

#include <string>

#include <QString>

#include "app/core/task.hpp"
#include "app/ui/widget_kit.hpp"

class QLabel;
class QPushButton;

namespace app {

class LanController;
class ServerClient;

inline constexpr std::size_t kDeviceNameLimit = 64;
inline constexpr char kDeviceNameRequiredText[] = "Talvo 로그인과 기기 이름을 확인해 주세요.";
inline constexpr char kSignedInRegisterText[] = "Talvo 로그인 완료. 이 PC를 등록해 주세요.";
// The account's "sign in on the server screen" as said on that very screen.
inline constexpr char kSignInHereText[] = "Talvo 로그인이 필요합니다. 아래의 “Talvo 로그인”을 눌러 로그인해 주세요.";


class ServerDialog : public OverlayDialog {
public:
    static constexpr int kContentWidth = 430;

    // The controller (whose server client the dialog drives) must outlive
    // the dialog.
    ServerDialog(QWidget* root, LanController& controller);
    ~ServerDialog() override;

    BoundedTextField* deviceName() const noexcept { return name_; }
    bool busy() const noexcept { return busy_; }
    bool signingIn() const noexcept { return signingIn_; }
    const QString& message() const noexcept { return message_; }

private:
    void refresh();
    Task<void> signIn();
    Task<void> run(bool registering);
    Task<void> close();
    void closed();

    LanController& controller_;
    ServerClient& server_;
    bool busy_ = false;
    bool signingIn_ = false;
    QString message_;

    BoundedTextField* name_;
    QLabel* messageLabel_;
    // Why "기기 등록" cannot be pressed yet.
    QLabel* registerNote_;
    QPushButton* signIn_;
    QPushButton* close_;
    QPushButton* reconnect_;
    QPushButton* register_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

// Opens the dialog for the controller over the root view of `anchor`.
ServerDialog* openServerDialog(QWidget* anchor, LanController& controller);

}  // namespace app
