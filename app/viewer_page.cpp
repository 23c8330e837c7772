#include "app/viewer_page.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/device_tile.hpp"
#include "app/json_value.hpp"
#include "app/lan_controller.hpp"
#include "app/widget_kit.hpp"
#include "app/zerav_theme.hpp"

namespace app {

namespace {

Task<void> stopStep(LanController& controller) { co_await controller.command("stop"); }

}  // namespace

ViewerStatusLine viewerStatusLine(const LanController& controller) {
    const std::string visible = controller.visibleError();
    if (!visible.empty()) return {QString::fromStdString(visible), true};
    const std::string inputError = textOr(controller.status(), "inputError");
    if (!inputError.empty()) return {QString::fromStdString(inputError), true};
    const std::string phase = controller.phase();
    if (phase == "active") {
        const bool granted = controller.hasGrant(controller.controlGeneration());
        if (!granted) return {QStringLiteral("화면 보기 전용")};
        return {controller.inputArmed() ? QStringLiteral("제어 중") : QStringLiteral("입력 일시중지 · 영상을 클릭해 재개")};
    }
    if (phase == "awaiting_consent" || phase == "awaiting_ack") return {QStringLiteral("상대방의 수락을 기다리고 있습니다.")};
    if (phase == "verifying") return {QStringLiteral("상대 기기를 확인하고 있습니다.")};
    return {QStringLiteral("상대 PC에 연결하고 있습니다.")};
}

ViewerPage::ViewerPage(LanController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller), scope_([](const std::exception& failure) {
          qWarning("viewer screen: %s", failure.what());
      }) {
    setObjectName(QStringLiteral("viewerPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget();
    bar->setObjectName(QStringLiteral("viewerBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet(QStringLiteral("QWidget#viewerBar { border-bottom: 1px solid #393939; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 6, 10, 6);
    row->setSpacing(10);
    auto* icon = new QLabel();
    icon->setPixmap(themeIcon(IconKind::display).pixmap(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
    row->addWidget(icon);
    peerCode_ = new QLabel();
    peerCode_->setObjectName(QStringLiteral("viewerPeerCode"));
    peerCode_->setFont(ZeravTheme::monospaceFont(15));
    peerCode_->setStyleSheet(QStringLiteral("font-family: \"%1\"; font-size: 15px;")
                                 .arg(QString::fromLatin1(ZeravTheme::kMonospaceFamily)));
    row->addWidget(peerCode_);
    status_ = new QLabel();
    status_->setObjectName(QStringLiteral("inputArmedStatus"));
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(status_, 1);
    stop_ = makeButton(QStringLiteral("연결 종료"), "outlined", QStringLiteral("stopLan"));
    QObject::connect(stop_, &QPushButton::clicked, this, [this] { scope_.start(stopStep(controller_)); });
    row->addWidget(stop_);
    column->addWidget(bar);

    area_ = new QWidget();
    area_->setObjectName(QStringLiteral("viewerArea"));
    area_->setAttribute(Qt::WA_StyledBackground, true);
    area_->setStyleSheet(QStringLiteral("QWidget#viewerArea { background: #000000; }"));
    column->addWidget(area_, 1);
    refresh();
}

ViewerPage::~ViewerPage() = default;

void ViewerPage::refresh() {
    const QString peer = displayDeviceCode(QString::fromStdString(textOr(controller_.status(), "peerCode")));
    const QString peerElided = peerCode_->fontMetrics().elidedText(peer, Qt::ElideRight, 320);
    if (peerCode_->text() != peerElided) peerCode_->setText(peerElided);
    const ViewerStatusLine line = viewerStatusLine(controller_);
    const QString elided = status_->fontMetrics().elidedText(line.text, Qt::ElideRight, std::max(60, status_->width()));
    if (status_->text() != elided) status_->setText(elided);
    if (status_->toolTip() != line.text) status_->setToolTip(line.text);
    const QString style = line.error ? QStringLiteral("color: %1;").arg(QColor::fromRgba(kViewerErrorColour).name())
                                     : QString();
    if (status_->styleSheet() != style) status_->setStyleSheet(style);
    status_->setProperty("error", line.error);
    stop_->setEnabled(!controller_.busy());
}

}  // namespace app
