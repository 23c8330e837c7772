#include "app/viewer/toolbar_icons.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>

namespace app {

QIcon toolbarIcon(ToolbarIcon kind, QColor colour) {
    const int size = ZeravTheme::kIconSize;
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The speaker's body, shared by both sound icons.
    const auto speakerBody = [&painter] {
        QPainterPath body;
        body.moveTo(3, 8.5);
        body.lineTo(7, 8.5);
        body.lineTo(11.5, 4.5);
        body.lineTo(11.5, 17.5);
        body.lineTo(7, 13.5);
        body.lineTo(3, 13.5);
        body.closeSubpath();
        painter.drawPath(body);
    };
    switch (kind) {
    case ToolbarIcon::display:
        painter.drawRoundedRect(QRectF(3, 4, 16, 11), 1.5, 1.5);
        painter.drawLine(QPointF(8, 18.5), QPointF(14, 18.5));
        break;
    case ToolbarIcon::clipboard:
        painter.drawRoundedRect(QRectF(5, 4.5, 12, 15), 1.5, 1.5);
        painter.drawRect(QRectF(8.5, 3, 5, 3));
        painter.drawLine(QPointF(8, 11), QPointF(14, 11));
        painter.drawLine(QPointF(8, 14.5), QPointF(12.5, 14.5));
        break;
    case ToolbarIcon::fullscreen:
    case ToolbarIcon::fullscreenExit: {
        // Four corner brackets: pointing out to enter, in to leave.
        const bool exit = kind == ToolbarIcon::fullscreenExit;
        QPainterPath path;
        for (const QPointF corner : {QPointF(4, 4), QPointF(18, 4), QPointF(4, 18), QPointF(18, 18)}) {
            const double sx = corner.x() < 11 ? 1 : -1;
            const double sy = corner.y() < 11 ? 1 : -1;
            const QPointF bend = exit ? corner + QPointF(4 * sx, 4 * sy) : corner;
            path.moveTo(exit ? bend.x() - 4 * sx : corner.x(), exit ? bend.y() : corner.y() + 4 * sy);
            path.lineTo(bend);
            path.lineTo(exit ? bend.x() : corner.x() + 4 * sx, exit ? bend.y() - 4 * sy : corner.y());
        }
        painter.drawPath(path);
        break;
    }
    case ToolbarIcon::tune:
        // Three sliders with their knobs at different places.
        for (const auto& [y, knob] : {std::pair{5.5, 14.0}, std::pair{11.0, 7.0}, std::pair{16.5, 12.0}}) {
            painter.drawLine(QPointF(3, y), QPointF(knob - 2.2, y));
            painter.drawLine(QPointF(knob + 2.2, y), QPointF(19, y));
            painter.drawEllipse(QPointF(knob, y), 2.2, 2.2);
        }
        break;
    case ToolbarIcon::speaker:
        speakerBody();
        painter.drawArc(QRectF(9, 7, 6, 8), -60 * 16, 120 * 16);
        painter.drawArc(QRectF(9, 3.5, 10, 15), -60 * 16, 120 * 16);
        break;
    case ToolbarIcon::speakerOff:
        speakerBody();
        painter.drawLine(QPointF(14.5, 8), QPointF(19.5, 14));
        painter.drawLine(QPointF(19.5, 8), QPointF(14.5, 14));
        painter.drawLine(QPointF(2.5, 2.5), QPointF(19.5, 19.5));
        break;
    case ToolbarIcon::info:
        painter.drawEllipse(QPointF(11, 11), 8, 8);
        painter.drawLine(QPointF(11, 10), QPointF(11, 15));
        painter.drawPoint(QPointF(11, 7));
        break;
    case ToolbarIcon::error:
        painter.drawEllipse(QPointF(11, 11), 8, 8);
        painter.drawLine(QPointF(11, 6.5), QPointF(11, 12));
        painter.drawPoint(QPointF(11, 15.5));
        break;
    case ToolbarIcon::check:
        painter.drawEllipse(QPointF(11, 11), 8, 8);
        painter.drawLine(QPointF(7.5, 11.5), QPointF(10, 14));
        painter.drawLine(QPointF(10, 14), QPointF(14.5, 8.5));
        break;
    case ToolbarIcon::systemKeys:
        // A keyboard.
        painter.drawRoundedRect(QRectF(2.5, 6, 17, 11), 1.5, 1.5);
        for (const double x : {6.0, 9.3, 12.7, 16.0}) painter.drawPoint(QPointF(x, 9.5));
        painter.drawLine(QPointF(7, 13.5), QPointF(15, 13.5));
        break;
    }
    painter.end();
    return QIcon(pixmap);
}

QToolButton* toolbarButton(ToolbarIcon icon, const QString& tooltip, const QString& name) {
    auto* button = new QToolButton();
    button->setObjectName(name);
    button->setIcon(toolbarIcon(icon));
    button->setIconSize(QSize(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    // A click gives it the keyboard focus, as it does a text button: a Space
    // that follows acts on the control the person used last.
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

void attachMenu(QToolButton* button, QMenu* menu) {
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    QObject::connect(menu, &QMenu::aboutToHide, button, [button] {
        // After the press that opened the menu has been handled.
        QTimer::singleShot(0, button, [button] {
            if (!button->underMouse() || button->rect().contains(button->mapFromGlobal(QCursor::pos()))) return;
            button->setAttribute(Qt::WA_UnderMouse, false);
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(button, &leave);
            button->update();
        });
    });
}

QLabel* toolbarMark(ToolbarIcon icon, QColor colour, const QString& name, int size) {
    auto* mark = new QLabel();
    mark->setObjectName(name);
    mark->setPixmap(toolbarIcon(icon, colour).pixmap(size, size));
    mark->setFixedSize(size, size);
    return mark;
}

}  // namespace app
