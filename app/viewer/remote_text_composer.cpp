#include "app/viewer/remote_text_composer.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"

namespace app {

std::optional<QString> composerValidation(const QString& draft, bool composing) {
    if (composing) return QString::fromUtf8(composer_text::kComposing);
    std::size_t codePoints = 0;
    std::size_t bytes = 0;
    bool control = false;
    for (qsizetype i = 0; i < draft.size(); ++i) {
        const char16_t unit = draft.at(i).unicode();
        char32_t point = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < draft.size() && QChar::isLowSurrogate(draft.at(i + 1).unicode())) {
            point = QChar::surrogateToUcs4(unit, draft.at(i + 1).unicode());
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            return QString::fromUtf8(composer_text::kSurrogate);
        }
        if (point < 32 || (point >= 127 && point <= 159)) control = true;
        ++codePoints;
        bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
    }
    if (control) return QString::fromUtf8(composer_text::kControl);
    if (codePoints > kComposerLimit || bytes > kComposerByteLimit) return QString::fromUtf8(composer_text::kTooLong);
    return std::nullopt;
}

RemoteTextComposer::RemoteTextComposer(Send send, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      send_(std::move(send)),
      close_(std::move(close)),
      scope_([](const std::exception& failure) { qWarning("text composer: %s", failure.what()); }) {
    setObjectName(QStringLiteral("remoteTextComposer"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#remoteTextComposer { border-top: 1px solid #393939; }"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 8, 14, 8);
    column->setSpacing(6);
    auto* heading = new QLabel(QStringLiteral("문자 입력 · 키보드·마우스 전송은 꺼져 있습니다."));
    heading->setObjectName(QStringLiteral("composerHeading"));
    column->addWidget(heading);
    // The field in one row with its label, its counter and the buttons: the
    // composer takes little of the video's height, on a small screen too.
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    auto* label = new QLabel(QStringLiteral("상대 PC에 입력할 한 줄"));
    label->setStyleSheet(QStringLiteral("color: #a6abb4; font-size: 12px;"));
    row->addWidget(label);
    draft_ = new QLineEdit();
    draft_->setObjectName(QStringLiteral("remoteTextDraft"));
    // No autocorrection or suggestions; input-method personal learning has
    // no counterpart here.
    draft_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    draft_->installEventFilter(this);
    label->setBuddy(draft_);
    row->addWidget(draft_, 1);
    counter_ = new QLabel();
    counter_->setObjectName(QStringLiteral("remoteTextCounter"));
    counter_->setStyleSheet(QStringLiteral("color: #a6abb4; font-size: 12px;"));
    row->addWidget(counter_);
    closeButton_ = makeButton(QStringLiteral("닫기 · 초안 버리기"), "text", QStringLiteral("closeTextComposer"));
    sendButton_ = makeButton(QStringLiteral("보내기"), "filled", QStringLiteral("sendText"));
    row->addWidget(closeButton_);
    row->addWidget(sendButton_);
    column->addLayout(row);
    error_ = new QLabel();
    error_->setObjectName(QStringLiteral("remoteTextError"));
    error_->setWordWrap(true);
    error_->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(QColor::fromRgba(ZeravTheme::kError).name()));
    column->addWidget(error_);
    auto* hint = new QLabel(QStringLiteral(
        "조합을 완료하고 보내기를 누르세요. 입력창을 닫아도 키보드·마우스 전송은 자동으로 켜지지 않습니다."));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #a6abb4; font-size: 12px;"));
    column->addWidget(hint);

    connect(draft_, &QLineEdit::textChanged, this, [this] { rebuild(); });
    connect(sendButton_, &QPushButton::clicked, this, [this] { this->send(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        if (sending_) return;
        const auto close = close_;
        close();
    });
    rebuild();
    draft_->setFocus(Qt::OtherFocusReason);
}

RemoteTextComposer::~RemoteTextComposer() {
    *alive_ = false;
    scope_.cancelAll();
}

void RemoteTextComposer::setControl(bool held) {
    if (held == control_) return;
    control_ = held;
    rebuild();
}

void RemoteTextComposer::retire() {
    *alive_ = false;
    hide();
}

bool RemoteTextComposer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == draft_ && event->type() == QEvent::InputMethod) {
        const auto* input = static_cast<QInputMethodEvent*>(event);
        const bool composing = !input->preeditString().isEmpty();
        if (composing != composing_) {
            composing_ = composing;
            if (composing) {
                // Sending is refused from the first preedit on: the message
                // and the disabled button do not wait for the event loop.
                rebuild();
            } else {
                // After the field took the event, so a commit is in text().
                QMetaObject::invokeMethod(
                    this, [this] { rebuild(); }, Qt::QueuedConnection);
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RemoteTextComposer::rebuild() {
    const QString text = draft_->text();
    std::optional<QString> message = composerValidation(text, composing_);
    if (!message && !control_) message = QString::fromUtf8(composer_text::kNoControl);
    const QString shown = message.value_or(QString());
    if (error_->text() != shown) error_->setText(shown);
    error_->setVisible(message.has_value());
    counter_->setText(QStringLiteral("%1/%2").arg(codePointCount(text)).arg(kComposerLimit));
    // Disabled while sending, the field or a button would pass the focus on
    // to the next control (the toolbar's first): it waits on the composer
    // instead.
    const QWidget* focused = QApplication::focusWidget();
    if (sending_ && focused != this && isAncestorOf(focused)) {
        fieldLent_ = focused == draft_;
        setFocus(Qt::OtherFocusReason);
    }
    draft_->setEnabled(!sending_);
    if (!sending_ && std::exchange(fieldLent_, false) && hasFocus()) draft_->setFocus(Qt::OtherFocusReason);
    sendButton_->setText(sending_ ? QStringLiteral("전송 요청 중") : QStringLiteral("보내기"));
    sendButton_->setEnabled(!sending_ && !message && !text.isEmpty());
    closeButton_->setEnabled(!sending_);
}

void RemoteTextComposer::send() {
    const QString text = draft_->text();
    if (sending_ || !control_ || composerValidation(text, composing_) || text.isEmpty()) return;
    sending_ = true;
    rebuild();
    scope_.start(sendStep(text));
}

Task<void> RemoteTextComposer::sendStep(QString text) {
    const std::shared_ptr<bool> alive = alive_;
    try {
        Task<bool> sending = send_(std::move(text));
        co_await std::move(sending);
    } catch (...) {
        if (*alive) {
            sending_ = false;
            rebuild();
        }
        throw;
    }
    if (!*alive) co_return;
    sending_ = false;
    rebuild();
}

}  // namespace app
