#include "app/update/update_button.hpp"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>

#include "app/update/update_controller.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"

namespace app {
namespace {

constexpr int kIconSide = 20;

QString percent(double progress) {
    return QString::number(static_cast<long long>(std::lround(std::clamp(progress, 0.0, 1.0) * 100))) +
           QStringLiteral("%");
}

}  // namespace

QString updateButtonLabel(const UpdateController& controller) {
    switch (controller.phase()) {
    case UpdatePhase::downloading: return percent(controller.progress());
    case UpdatePhase::applying: return QStringLiteral("적용 중");
    case UpdatePhase::failed: return QStringLiteral("다시 시도");
    case UpdatePhase::idle: break;
    }
    return QStringLiteral("업데이트");
}

QString updateButtonTooltip(const UpdateController& controller) {
    switch (controller.phase()) {
    case UpdatePhase::downloading:
        return QStringLiteral("업데이트 다운로드 ") + updateButtonLabel(controller) + QStringLiteral(" · 진행 창 열기");
    case UpdatePhase::applying: return QStringLiteral("업데이트 검증 및 재실행 준비 · 진행 창 열기");
    case UpdatePhase::failed: return QStringLiteral("업데이트 실패 · 오류 확인 및 다시 시도");
    case UpdatePhase::idle: break;
    }
    const QString version = controller.release() ? QString::fromStdString(controller.release()->version()) : QString();
    return QStringLiteral("새 버전 ") + version + QStringLiteral(" 다운로드");
}

UpdateButton::UpdateButton(UpdateController& controller, std::function<void()> action, QWidget* parent)
    : QPushButton(parent), controller_(controller), action_(std::move(action)) {
    setObjectName(QStringLiteral("updateStatusButton"));
    setProperty("kind", QStringLiteral("text"));
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 12, 0);
    row->setSpacing(6);
    ring_ = new ProgressRing(kIconSide);
    ring_->setObjectName(QStringLiteral("updateProgressRing"));
    ring_->setAccessibleName(QStringLiteral("업데이트 진행률"));
    ring_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(ring_);
    icon_ = new QLabel();
    icon_->setObjectName(QStringLiteral("updateStatusIcon"));
    icon_->setFixedSize(kIconSide, kIconSide);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon_);
    text_ = new QLabel();
    text_->setObjectName(QStringLiteral("updateStatusText"));
    text_->setStyleSheet(
        QStringLiteral("color: #%1; font-weight: 600;").arg(ZeravTheme::kPrimary & 0xFFFFFF, 6, 16, QChar('0')));
    text_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(text_);
    connect(this, &QPushButton::clicked, this, [this] {
        if (action_) action_();
    });
    subscription_ = controller.subscribe([this] { refresh(); });
    refresh();
}

UpdateButton::~UpdateButton() = default;

QString UpdateButton::label() const { return text_->text(); }

QSize UpdateButton::sizeHint() const { return layout()->sizeHint().expandedTo(QSize(0, 36)); }

void UpdateButton::refresh() {
    const bool offered = controller_.release().has_value();
    // Not yet placed: shown by its parent unless hidden here.
    if (parentWidget() != nullptr || !offered) setVisible(offered);
    if (!offered) return;
    const UpdatePhase phase = controller_.phase();
    if (controller_.restarting() && !announced_) {
        // The program quits in a moment: the update dialog says why, also
        // when it was minimised.
        announced_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (action_) action_();
            },
            Qt::QueuedConnection);
    }
    const QString label = updateButtonLabel(controller_);
    text_->setText(label);
    setToolTip(updateButtonTooltip(controller_));
    const bool ringShown = phase == UpdatePhase::downloading || phase == UpdatePhase::applying;
    ring_->setVisible(ringShown);
    icon_->setVisible(!ringShown);
    if (ringShown) {
        ring_->setValue(phase == UpdatePhase::downloading ? std::optional<double>(controller_.progress())
                                                          : std::nullopt);
        ring_->setAccessibleDescription(label);
    } else {
        const bool failed = phase == UpdatePhase::failed;
        icon_->setPixmap(themeIcon(failed ? IconKind::error : IconKind::download,
                                   QColor::fromRgba(failed ? ZeravTheme::kError : ZeravTheme::kPrimary), kIconSide)
                             .pixmap(kIconSide, kIconSide));
        icon_->setProperty("failed", failed);
    }
    updateGeometry();
}

}  // namespace app
