#include "app/viewer/password_panel.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/json_value.hpp"
#include "app/session/error_words.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

PasswordPanel::PasswordPanel(LanController& controller, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      scope_([](const std::exception& failure) { qWarning("password panel: %s", failure.what()); }) {
    setObjectName(QStringLiteral("passwordPanel"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto* centre = new QHBoxLayout();
    centre->addStretch(1);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* title = new QLabel(QStringLiteral("기기 비밀번호로 접속"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    column->addWidget(title);
    auto* body = new QLabel(QStringLiteral("상대방의 승인을 기다리거나, 미리 설정한 기기 비밀번호를 입력하세요."));
    body->setWordWrap(true);
    column->addWidget(body);
    auto* label = new QLabel(QStringLiteral("기기 비밀번호"));
    label->setStyleSheet(QStringLiteral("color: #a6abb4; font-size: 12px;"));
    column->addWidget(label);
    field_ = new QLineEdit();
    field_->setObjectName(QStringLiteral("passwordField"));
    field_->setEchoMode(QLineEdit::Password);
    field_->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    field_->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    column->addWidget(field_);
    error_ = new QLabel();
    error_->setObjectName(QStringLiteral("accessError"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(ZeravTheme::kError).name()));
    column->addWidget(error_);
    submit_ = makeButton(QStringLiteral("접속"), "filled", QStringLiteral("passwordSubmit"));
    column->addWidget(submit_, 0, Qt::AlignRight);
    auto* card = new ZeravPanel(content, QMargins(24, 22, 24, 22), false);
    card->setObjectName(QStringLiteral("passwordCard"));
    card->setMaximumWidth(480);
    card->setMinimumWidth(360);
    centre->addWidget(card, 1);
    centre->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);

    connect(field_, &QLineEdit::returnPressed, this, [this] { send(); });
    connect(submit_, &QPushButton::clicked, this, [this] { send(); });
    refresh();
}

PasswordPanel::~PasswordPanel() {
    scope_.cancelAll();
    field_->clear();
}

void PasswordPanel::refresh() {
    const bool waiting =
        sending_ || controller_.busy() || boolOr(controller_.status(), contract::lan::key::kPasswordPending, false);
    field_->setEnabled(!waiting);
    submit_->setEnabled(!waiting);
    submit_->setText(waiting ? QStringLiteral("확인 중…") : QStringLiteral("접속"));
    const QString error =
        QString::fromStdString(inAppWords(textOr(controller_.status(), contract::lan::key::kAccessError)));
    if (error_->text() != error) error_->setText(error);
    error_->setVisible(!error.isEmpty());
}

void PasswordPanel::send() {
    if (sending_ || field_->text().isEmpty() ||
        boolOr(controller_.status(), contract::lan::key::kPasswordPending, false))
        return;
    sending_ = true;
    refresh();
    scope_.start(sendStep());
}

Task<void> PasswordPanel::sendStep() {
    toolkit::EncodableMap arguments{
        {contract::lan::key::kRequestId, textOr(controller_.status(), contract::lan::key::kRequestId)}};
    // The UTF-8 copy is built in place inside the map; the channel wipes
    // the arguments once it has encoded them.
    toolkit::EncodableValue& password = arguments[contract::lan::key::kPassword];
    password = toolkit::EncodableValue(std::string());
    {
        const QByteArray utf8 = field_->text().toUtf8();
        password.get<std::string>().assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        // QByteArray's buffer is ours alone here: zero it before it is freed.
        std::fill(const_cast<char*>(utf8.constData()), const_cast<char*>(utf8.constData()) + utf8.size(), '\0');
    }
    Task<bool> sending = controller_.command(contract::lan::method::kAuthenticatePassword, std::move(arguments));
    try {
        co_await std::move(sending);
    } catch (...) {
        field_->clear();
        sending_ = false;
        refresh();
        throw;
    }
    field_->clear();
    sending_ = false;
    refresh();
}

}  // namespace app
