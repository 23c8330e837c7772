#include "app/viewer/performance_overlay.hpp"

#include <cmath>

namespace app {
namespace {

QString noDecimals(double value) { return QString::number(static_cast<long long>(std::floor(value + 0.5))); }

QString oneDecimal(double value) { return QString::number(std::floor(value * 10.0 + 0.5) / 10.0, 'f', 1); }

}  // namespace

QString performanceBadgeText(const PerformanceValues& values) {
    QString text;
    if (values.interpolating) {
        text += QStringLiteral("원본 ") + (values.sourceFps ? noDecimals(*values.sourceFps) : QStringLiteral("—")) +
                QStringLiteral(" FPS · 보간 포함 ");
    }
    text += values.displayedFps ? noDecimals(*values.displayedFps) + QStringLiteral(" FPS") : QStringLiteral("측정 중");
    if (values.targetFps) text += QStringLiteral(" · 목표 ") + noDecimals(*values.targetFps) + QStringLiteral(" FPS");
    text +=
        QStringLiteral("  ·  수신 처리 ") +
        (values.receiveDisplayMs ? oneDecimal(*values.receiveDisplayMs) + QStringLiteral(" ms") : QStringLiteral("—"));
    return text;
}

PerformanceOverlayBadge::PerformanceOverlayBadge(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("performanceBadge"));
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(
        QStringLiteral("QLabel#performanceBadge { background: rgba(0, 0, 0, 170); color: #f2f2f2; "
                       "font-size: 12px; padding: 3px 7px; border-radius: 6px; }"));
}

void PerformanceOverlayBadge::setValues(const PerformanceValues& values) {
    const QString text = performanceBadgeText(values);
    if (text != this->text()) {
        setText(text);
        adjustSize();
    }
}

}  // namespace app
