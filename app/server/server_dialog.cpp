#include "app/server/server_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/session/lan_controller.hpp"
#include "app/server/server_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/server/talvo_sign_in_exception.hpp"

namespace app {

ServerDialog::ServerDialog(QWidget* root, LanController& controller)
    : OverlayDialog(root, QStringLiteral("ZERAV 서버 연결"), nullptr, true),
      controller_(controller),
      server_(controller.server()),
      scope_([](const std::exception& failure) { qWarning("server dialog: %s", failure.what()); }) {
    setObjectName(QStringLiteral("serverDialog"));
    auto* content = new QWidget();
    content->setFixedWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // The server as the person set it up: its address and port.
    auto* host = new QLabel(QString::fromStdString(hostAndPort(controller.settings().serverUrl)));
    host->setObjectName(QStringLiteral("serverHost"));
    host->setStyleSheet(QStringLiteral("font-weight: 700;"));
    column->addWidget(host);
    auto* explanation = new QLabel(QStringLiteral(
        "Talvo로 로그인한 뒤 이 PC를 등록하세요. 기존 기기 키와 연결 기록은 유지됩니다. 등록된 기기는 네트워크가 "
        "복구되면 자동으로 재연결하며, 계정 인증이 만료되면 다시 로그인해야 합니다."));
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    auto* label = new QLabel(QStringLiteral("기기 이름"));
    label->setProperty("secondary", true);
    column->addWidget(label);
    name_ = new BoundedTextField(kDeviceNameLimit);
    name_->edit()->setObjectName(QStringLiteral("deviceName"));
    name_->setText(QSysInfo::machineHostName());
    column->addWidget(name_);
    messageLabel_ = new QLabel();
    messageLabel_->setObjectName(QStringLiteral("serverMessage"));
    messageLabel_->setProperty("error", true);
    messageLabel_->setWordWrap(true);
    messageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(messageLabel_);
    registerNote_ = new QLabel(QString::fromUtf8(kSignInHereText));
    registerNote_->setObjectName(QStringLiteral("serverRegisterNote"));
    registerNote_->setProperty("secondary", true);
    registerNote_->setWordWrap(true);
    column->addWidget(registerNote_);
    panel()->layout()->addWidget(content);

    signIn_ = makeButton(QStringLiteral("Talvo 로그인"), "text", QStringLiteral("serverSignIn"));
    connect(signIn_, &QPushButton::clicked, this, [this] {
        if (signingIn_) {
            scope_.start(controller_.runServerStep(server_.cancelSignIn()));
        } else if (!busy_) {
            scope_.start(signIn());
        }
    });
    addAction(signIn_);
    close_ = makeButton(QStringLiteral("닫기"), "text", QStringLiteral("serverClose"));
    connect(close_, &QPushButton::clicked, this, [this] { scope_.start(close()); });
    addAction(close_);
    reconnect_ = makeButton(QStringLiteral("재연결"), "text", QStringLiteral("serverReconnect"));
    connect(reconnect_, &QPushButton::clicked, this, [this] { scope_.start(run(false)); });
    addAction(reconnect_);
    register_ = makeButton(QStringLiteral("기기 등록"), "filled", QStringLiteral("serverRegister"));
    connect(register_, &QPushButton::clicked, this, [this] { scope_.start(run(true)); });
    addAction(register_);
    connect(name_->edit(), &QLineEdit::returnPressed, this, [this] {
        if (register_->isEnabled()) register_->click();
    });
    setOnClosed([this] { closed(); });
    refresh();
    name_->edit()->setFocus(Qt::OtherFocusReason);
}

ServerDialog::~ServerDialog() {
    // Destroyed without being dismissed (its root went away): the app is
    // ending and the server client cancels the sign-in itself.
    setOnClosed({});
}

void ServerDialog::closed() {
    // However it closes, a running sign-in is cancelled (not awaited: the
    // cancellation runs on in the controller's scope).
    if (!signingIn_ || controller_.disposed()) return;
    TaskScope detached;
    detached.start(controller_.runServerStep(server_.cancelSignIn()));
}

Task<void> ServerDialog::signIn() {
    busy_ = true;
    signingIn_ = true;
    message_.clear();
    refresh();
    try {
        Task<void> signing = controller_.runServerStep(server_.signInIdentity());
        co_await std::move(signing);
        if (!dismissed()) {
            if (!server_.code().empty()) {
                signingIn_ = false;
                dismiss();
            } else {
                message_ = QString::fromUtf8(kSignedInRegisterText);
            }
        }
    } catch (const TalvoSignInCancelled& cancelled) {
        message_ = QString::fromUtf8(cancelled.what());
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        message_ = QString::fromStdString(failureText(failure));
    }
    busy_ = false;
    signingIn_ = false;
    refresh();
}

Task<void> ServerDialog::run(bool registering) {
    if (busy_) co_return;
    busy_ = true;
    message_.clear();
    refresh();
    try {
        if (registering) {
            const QString name = name_->text().trimmed();
            if (name.isEmpty()) throw FormatFailure(kDeviceNameRequiredText);
            Task<void> step = controller_.runServerStep(server_.registerDevice(name.toStdString()));
            co_await std::move(step);
        } else {
            // Without a sign-in nothing can connect; an unregistered PC would
            // otherwise close the dialog without a word.
            if (!server_.signedIn() && server_.state() != "online") throw StateFailure(kSignInRequiredText);
            Task<void> step = controller_.runServerStep(server_.connectServer());
            co_await std::move(step);
        }
        busy_ = false;
        dismiss();
        co_return;
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        message_ = QString::fromStdString(failureText(failure));
        // This dialog is the screen that text sends the person to.
        if (message_ == QString::fromUtf8(kSignInRequiredText)) message_ = QString::fromUtf8(kSignInHereText);
    }
    busy_ = false;
    refresh();
}

Task<void> ServerDialog::close() {
    if (signingIn_) {
        Task<void> cancelling = controller_.runServerStep(server_.cancelSignIn());
        co_await std::move(cancelling);
        // The sign-in settles on its own turn of the event loop.
        while (signingIn_) {
            Task<void> turn = yieldToEventLoop();
            co_await std::move(turn);
        }
    }
    dismiss();
}

void ServerDialog::refresh() {
    if (dismissed()) return;
    signIn_->setText(signingIn_ ? QStringLiteral("로그인 취소") : QStringLiteral("Talvo 로그인"));
    signIn_->setEnabled(signingIn_ || !busy_);
    close_->setEnabled(!busy_ || signingIn_);
    reconnect_->setEnabled(!busy_);
    register_->setText(busy_ ? QStringLiteral("연결 중…") : QStringLiteral("기기 등록"));
    // Only a signed-in account registers a PC: until then the button says
    // so, and the line under the name says how.
    const bool signedIn = server_.signedIn() || server_.state() == "online";
    register_->setEnabled(!busy_ && signedIn);
    register_->setToolTip(signedIn ? QString() : QString::fromUtf8(kSignInHereText));
    registerNote_->setVisible(!signedIn && !signingIn_ && message_ != QString::fromUtf8(kSignInHereText));
    name_->edit()->setEnabled(!busy_);
    messageLabel_->setText(message_);
    messageLabel_->setVisible(!message_.isEmpty());
}

ServerDialog* openServerDialog(QWidget* anchor, LanController& controller) {
    return new ServerDialog(overlayRoot(anchor), controller);
}

}  // namespace app
