#include "app/ui/zerav_theme.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QStyle>
#include <QToolTip>
#include <QLocale>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QPainterPath>
#include <QPixmap>
#include <QWidget>

namespace app {
namespace {

QString hex(QRgb colour) { return QColor::fromRgba(colour).name(QColor::HexRgb); }

}  // namespace

QFont ZeravTheme::font(int pixelSize) {
    QFont font(QString::fromLatin1(kFontFamily));
    font.setPixelSize(pixelSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont ZeravTheme::monospaceFont(int pixelSize) {
    QFont font(QString::fromLatin1(kMonospaceFamily));
    font.setPixelSize(pixelSize);
    font.setStyleHint(QFont::Monospace);
    return font;
}

QPalette ZeravTheme::palette() {
    QPalette palette;
    const QColor background = QColor::fromRgba(kBackground);
    const QColor surface = QColor::fromRgba(kSurface);
    const QColor text = QColor::fromRgba(kOnSurface);
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, surface);
    palette.setColor(QPalette::AlternateBase, QColor::fromRgba(kSnackBar));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, surface);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor::fromRgba(kPrimary));
    palette.setColor(QPalette::HighlightedText, background);
    palette.setColor(QPalette::ToolTipBase, QColor::fromRgba(kSnackBar));
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(kIcon));
    palette.setColor(QPalette::Link, QColor::fromRgba(kPrimary));
    palette.setColor(QPalette::Mid, QColor::fromRgba(kOutline));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x6e, 0x6e, 0x6e));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x6e, 0x6e, 0x6e));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x6e, 0x6e, 0x6e));
    return palette;
}

const QString& ZeravTheme::styleSheet() {
    static const QString sheet = [] {
        QString s = QStringLiteral(R"(
* { font-family: "%FONT%"; font-size: %FONTSIZE%px; }
QWidget#zeravRoot, QStackedWidget, QScrollArea, QScrollArea > QWidget > QWidget { background: %BG%; color: %TEXT%; }
QLabel { color: %TEXT%; background: transparent; }
QLabel[secondary="true"] { color: %ICON%; }
QLabel[error="true"] { color: %ERROR%; }
QPushButton { border-radius: 5px; padding: 0 16px; min-height: 44px; color: %TEXT%; background: transparent; border: none; }
QPushButton[kind="filled"] { background: %FILLED%; color: white; min-width: 110px; }
QPushButton[kind="filled"]:hover { background: #416cb6; }
QPushButton[kind="filled"]:disabled { background: #2a2f38; color: #6e6e6e; }
QPushButton[kind="outlined"] { border: 1px solid %OUTLINE%; min-width: 100px; }
QPushButton[kind="text"] { color: %PRIMARY%; min-height: 36px; padding: 0 12px; }
QPushButton[kind="text"]:disabled, QPushButton[kind="outlined"]:disabled { color: #6e6e6e; }
QPushButton:hover { background: #232323; }
QPushButton[kind="tab"] { border-radius: 5px; min-height: 36px; padding: 0 14px; color: %ICON%; }
QPushButton[kind="tab"][selected="true"] { color: %TEXT%; background: #232a36; }
QToolButton { border: none; border-radius: 5px; padding: 6px; background: transparent; color: %TEXT%; }
QToolButton:hover { background: #262626; }
QToolButton[highlighted="true"] { background: #232a36; }
QToolButton::menu-indicator { image: none; width: 0; }
QLineEdit { background: %SURFACE%; border: 1px solid %OUTLINE%; border-radius: 4px; padding: 12px 16px; color: %TEXT%; selection-background-color: %PRIMARY%; selection-color: %BG%; }
QLineEdit:focus { border: 1px solid %PRIMARY%; }
QLineEdit:disabled { color: #6e6e6e; }
QFrame[card="true"] { background: %SURFACE%; border: 1px solid %OUTLINE%; border-radius: 5px; }
QFrame#overlayScrim { background: rgba(0, 0, 0, 140); }
QFrame#overlayPanel { background: %SURFACE%; border: 1px solid %OUTLINE%; border-radius: 5px; }
QLabel#overlayTitle { font-size: 20px; font-weight: 600; }
QFrame#snackBar { background: %SNACK%; border-radius: 4px; }
QFrame#snackBar QLabel { color: white; }
QFrame[divider="true"] { background: %OUTLINE%; border: none; max-height: 1px; min-height: 1px; }
QPushButton[kind="chip"] { border: 1px solid %OUTLINE%; border-radius: 8px; min-height: 32px; padding: 0 12px; }
QPushButton[kind="chip"]:checked { background: #232a36; border-color: %PRIMARY%; color: %PRIMARY%; }
QPushButton[kind="chip"]:disabled { color: #6e6e6e; border-color: #2c2c2c; }
QPushButton[kind="chip"]:checked:disabled { background: #1f232a; border-color: #44556e; color: #6f88a8; }
QLabel#fieldCounter { color: %ICON%; font-size: 12px; }
QComboBox { background: %SURFACE%; border: 1px solid %OUTLINE%; border-radius: 4px; padding: 7px 12px; color: %TEXT%; min-height: 22px; combobox-popup: 0; }
QComboBox:disabled { color: #6e6e6e; border-color: #2a2a2a; }
QComboBox:focus { border-color: %PRIMARY%; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 28px; border: none; background: transparent; }
QComboBox::down-arrow { image: url(:/theme/chevron-down.svg); width: 12px; height: 12px; }
QComboBox::down-arrow:disabled { image: url(:/theme/chevron-down-disabled.svg); }
QCheckBox { color: %TEXT%; spacing: 10px; }
QCheckBox:disabled { color: #6e6e6e; }
QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #5a5f68; border-radius: 3px; background: %SURFACE%; }
QCheckBox::indicator:checked { background: %PRIMARY%; border-color: %PRIMARY%; image: url(:/theme/tick.svg); }
QCheckBox::indicator:disabled { border-color: #2c2c2c; }
QCheckBox::indicator:checked:disabled { background: #34404f; border-color: #34404f; image: url(:/theme/tick-disabled.svg); }
QToolTip { background: %SNACK%; color: white; border: 1px solid %OUTLINE%; padding: 4px; }
QMenu { background: %SURFACE%; color: %TEXT%; border: 1px solid %OUTLINE%; border-radius: 5px; padding: 4px 0; }
QMenu::item { padding: 8px 20px; background: transparent; }
QMenu::item:selected { background: #262626; }
QMenu::item:disabled { color: #6e6e6e; }
QMenu::separator { height: 1px; background: %OUTLINE%; margin: 4px 0; }
QScrollBar:vertical { background: transparent; width: 10px; }
QScrollBar::handle:vertical { background: %OUTLINE%; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
)");
        s.replace(QStringLiteral("%FONT%"), QString::fromLatin1(kFontFamily));
        s.replace(QStringLiteral("%FONTSIZE%"), QString::number(kFontSize));
        s.replace(QStringLiteral("%BG%"), hex(kBackground));
        s.replace(QStringLiteral("%TEXT%"), hex(kOnSurface));
        s.replace(QStringLiteral("%SURFACE%"), hex(kSurface));
        s.replace(QStringLiteral("%OUTLINE%"), hex(kOutline));
        s.replace(QStringLiteral("%ICON%"), hex(kIcon));
        s.replace(QStringLiteral("%FILLED%"), hex(kFilledButton));
        s.replace(QStringLiteral("%PRIMARY%"), hex(kPrimary));
        s.replace(QStringLiteral("%SNACK%"), hex(kSnackBar));
        s.replace(QStringLiteral("%ERROR%"), hex(kError));
        return s;
    }();
    return sheet;
}

const QString& ZeravTheme::popupStyleSheet() {
    static const QString sheet = [] {
        QString s = QStringLiteral(R"(
QMenu { background: %SURFACE%; color: %TEXT%; border: 1px solid %OUTLINE%; border-radius: 5px; padding: 4px 0; font-family: "%FONT%"; font-size: 14px; }
QMenu::item { padding: 8px 20px; background: transparent; }
QMenu::item:selected { background: #262626; }
QMenu::item:disabled { color: #6e6e6e; }
QMenu::separator { height: 1px; background: %OUTLINE%; margin: 4px 0; }
QMenu::indicator { width: 14px; height: 14px; }
QListView, QAbstractItemView { background: %SURFACE%; color: %TEXT%; border: 1px solid %OUTLINE%; selection-background-color: #3a3a3a; selection-color: %TEXT%; outline: 0; padding: 4px 0; }
QAbstractItemView::item { min-height: 32px; padding: 0 12px; border: none; }
QAbstractItemView::item:hover, QAbstractItemView::item:selected { background: #3a3a3a; color: %TEXT%; }
QAbstractItemView::item:disabled { color: #6e6e6e; }
QToolTip { background: %SNACK%; color: white; border: 1px solid %OUTLINE%; padding: 4px; }
)");
        s.replace(QStringLiteral("%FONT%"), QString::fromLatin1(kFontFamily));
        s.replace(QStringLiteral("%SNACK%"), hex(kSnackBar));
        s.replace(QStringLiteral("%TEXT%"), hex(kOnSurface));
        s.replace(QStringLiteral("%SURFACE%"), hex(kSurface));
        s.replace(QStringLiteral("%OUTLINE%"), hex(kOutline));
        return s;
    }();
    return sheet;
}

void ZeravTheme::apply(QWidget* root) {
    root->setAutoFillBackground(true);
    root->setPalette(palette());
    root->setFont(font());
    root->setStyleSheet(styleSheet());
    // The texts are Korean throughout; en-US is the only locale.
    root->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    // A tooltip is one window for the whole program: the root's style sheet
    // reaches it only for the root's own widgets, not for a menu's entries
    // or a list's rows. Its palette carries the same look everywhere.
    QPalette tips = QToolTip::palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        tips.setColor(group, QPalette::ToolTipBase, QColor::fromRgba(kSnackBar));
        tips.setColor(group, QPalette::ToolTipText, Qt::white);
        tips.setColor(group, QPalette::Window, QColor::fromRgba(kSnackBar));
        tips.setColor(group, QPalette::WindowText, Qt::white);
    }
    QToolTip::setPalette(tips);
    QToolTip::setFont(font(13));
}

namespace {

// Room at the right end of a drop-down's row for the tick of the choice.
constexpr int kTickRoom = 30;

// The rows of a drop-down's list: the sheet's row (grey under the pointer
// and on the selection, which follows the pointer) and, on the row of the
// current choice, a tick in the accent colour at its right end, so that the
// choice stays marked while the pointer is on another row.
class ChoiceListDelegate : public QStyledItemDelegate {
public:
    ChoiceListDelegate(QComboBox* box, QObject* parent) : QStyledItemDelegate(parent), box_(box) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (box_ == nullptr || index.row() != box_->currentIndex()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem row(option);
        initStyleOption(&row, index);
        const QWidget* widget = option.widget;
        QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &row, painter, widget);
        QStyleOptionViewItem text(row);
        text.rect.setRight(row.rect.right() - kTickRoom);
        style->drawControl(QStyle::CE_ItemViewItem, &text, painter, widget);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        QPen tick(QColor::fromRgba(ZeravTheme::kPrimary), 2.0);
        tick.setCapStyle(Qt::RoundCap);
        tick.setJoinStyle(Qt::RoundJoin);
        painter->setPen(tick);
        const QPointF at(row.rect.right() - 22.0, row.rect.center().y() + 0.5);
        painter->drawPolyline(QPolygonF({at + QPointF(0, 0), at + QPointF(3.5, 3.5), at + QPointF(10, -4)}));
        painter->restore();
    }

private:
    QPointer<QComboBox> box_;
};

QComboBox* comboOf(QWidget* list) {
    for (QWidget* up = list->parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* box = qobject_cast<QComboBox*>(up)) return box;
    }
    return nullptr;
}

}  // namespace

void ZeravTheme::stylePopup(QWidget* popup) {
    popup->setPalette(palette());
    popup->setFont(font());
    popup->setStyleSheet(popupStyleSheet());
    // A list's rows take the sheet's height, padding and hover only through
    // a styled delegate (a drop-down's own draws plain 21 px rows); a
    // drop-down's list also marks its current choice.
    if (auto* list = qobject_cast<QAbstractItemView*>(popup)) {
        const QAbstractItemDelegate* delegate = list->itemDelegate();
        if (QComboBox* box = comboOf(list)) {
            if (dynamic_cast<const ChoiceListDelegate*>(delegate) == nullptr)
                list->setItemDelegate(new ChoiceListDelegate(box, list));
        } else if (delegate == nullptr || delegate->metaObject() != &QStyledItemDelegate::staticMetaObject) {
            list->setItemDelegate(new QStyledItemDelegate(list));
        }
        list->setMouseTracking(true);
    }
}

QIcon themeIcon(IconKind kind, QColor colour, int size) {
    const qreal ratio = 2.0;
    QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const qreal u = s / 24.0;  // drawn on a 24-unit grid
    QPen pen(colour, 1.8 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    auto rect = [&](qreal x, qreal y, qreal w, qreal h, qreal r = 2) {
        p.drawRoundedRect(QRectF(x * u, y * u, w * u, h * u), r * u, r * u);
    };
    switch (kind) {
    case IconKind::copy:
        rect(8, 8, 12, 13);
        rect(4, 3, 12, 13);
        break;
    case IconKind::grid:
        rect(4, 4, 7, 7, 1.5);
        rect(13, 4, 7, 7, 1.5);
        rect(4, 13, 7, 7, 1.5);
        rect(13, 13, 7, 7, 1.5);
        break;
    case IconKind::list:
        for (int row = 0; row < 3; ++row) {
            const qreal y = (6 + row * 6) * u;
            p.drawLine(QPointF(8 * u, y), QPointF(20 * u, y));
            p.drawPoint(QPointF(4.5 * u, y));
        }
        break;
    case IconKind::star: {
        QPainterPath star;
        for (int i = 0; i < 10; ++i) {
            const qreal radius = (i % 2 == 0 ? 9.5 : 4.2) * u;
            const qreal angle = -M_PI / 2 + i * M_PI / 5;
            const QPointF point(12 * u + radius * std::cos(angle), 12.5 * u + radius * std::sin(angle));
            i == 0 ? star.moveTo(point) : star.lineTo(point);
        }
        star.closeSubpath();
        p.setBrush(colour);
        p.drawPath(star);
        break;
    }
    case IconKind::menu:
        p.setBrush(colour);
        for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(12 * u, (6 + i * 6) * u), 1.2 * u, 1.2 * u);
        break;
    case IconKind::monitor:
    case IconKind::display:
        rect(3, 4, 18, 12);
        p.drawLine(QPointF(12 * u, 16 * u), QPointF(12 * u, 20 * u));
        p.drawLine(QPointF(8 * u, 20 * u), QPointF(16 * u, 20 * u));
        break;
    case IconKind::close:
        p.drawLine(QPointF(6 * u, 6 * u), QPointF(18 * u, 18 * u));
        p.drawLine(QPointF(18 * u, 6 * u), QPointF(6 * u, 18 * u));
        break;
    case IconKind::cloud:
    case IconKind::cloudOff: {
        QPainterPath cloud;
        cloud.moveTo(7 * u, 18 * u);
        cloud.arcTo(QRectF(2 * u, 10 * u, 8 * u, 8 * u), 270, -180);
        cloud.arcTo(QRectF(6 * u, 5 * u, 11 * u, 11 * u), 160, -150);
        cloud.arcTo(QRectF(14 * u, 10 * u, 8 * u, 8 * u), 90, -180);
        cloud.closeSubpath();
        p.drawPath(cloud);
        if (kind == IconKind::cloudOff) {
            p.drawLine(QPointF(4 * u, 4 * u), QPointF(20 * u, 21 * u));
        } else {
            p.drawLine(QPointF(9 * u, 13 * u), QPointF(11 * u, 15 * u));
            p.drawLine(QPointF(11 * u, 15 * u), QPointF(15 * u, 11 * u));
        }
        break;
    }
    case IconKind::settings:
        p.drawEllipse(QPointF(12 * u, 12 * u), 3 * u, 3 * u);
        p.drawEllipse(QPointF(12 * u, 12 * u), 8 * u, 8 * u);
        break;
    case IconKind::refresh:
        p.drawArc(QRectF(5 * u, 5 * u, 14 * u, 14 * u), 60 * 16, 290 * 16);
        p.drawLine(QPointF(16 * u, 3.5 * u), QPointF(16.5 * u, 7 * u));
        p.drawLine(QPointF(16.5 * u, 7 * u), QPointF(13 * u, 7.5 * u));
        break;
    case IconKind::link:
        p.drawLine(QPointF(5 * u, 12 * u), QPointF(19 * u, 12 * u));
        p.drawLine(QPointF(14 * u, 7 * u), QPointF(19 * u, 12 * u));
        p.drawLine(QPointF(14 * u, 17 * u), QPointF(19 * u, 12 * u));
        break;
    case IconKind::info:
        p.drawEllipse(QPointF(12 * u, 12 * u), 9 * u, 9 * u);
        p.drawLine(QPointF(12 * u, 11 * u), QPointF(12 * u, 17 * u));
        p.drawPoint(QPointF(12 * u, 7.5 * u));
        break;
    case IconKind::lock:
        rect(5, 11, 14, 10);
        p.drawArc(QRectF(8 * u, 4 * u, 8 * u, 12 * u), 0, 180 * 16);
        break;
    case IconKind::shield: {
        QPainterPath shield;
        shield.moveTo(12 * u, 3 * u);
        shield.lineTo(19.5 * u, 6 * u);
        shield.cubicTo(19.5 * u, 14 * u, 16 * u, 18.5 * u, 12 * u, 21 * u);
        shield.cubicTo(8 * u, 18.5 * u, 4.5 * u, 14 * u, 4.5 * u, 6 * u);
        shield.closeSubpath();
        p.drawPath(shield);
        break;
    }
    case IconKind::keyboard:
        rect(2.5, 6, 19, 12);
        for (int column = 0; column < 4; ++column) p.drawPoint(QPointF((6.5 + column * 3.7) * u, 10 * u));
        p.drawLine(QPointF(8 * u, 14.5 * u), QPointF(16 * u, 14.5 * u));
        break;
    case IconKind::speaker: {
        QPainterPath body;
        body.moveTo(4 * u, 9 * u);
        body.lineTo(8 * u, 9 * u);
        body.lineTo(13 * u, 5 * u);
        body.lineTo(13 * u, 19 * u);
        body.lineTo(8 * u, 15 * u);
        body.lineTo(4 * u, 15 * u);
        body.closeSubpath();
        p.drawPath(body);
        p.drawArc(QRectF(12 * u, 8 * u, 6 * u, 8 * u), -60 * 16, 120 * 16);
        p.drawArc(QRectF(12 * u, 5 * u, 9 * u, 14 * u), -60 * 16, 120 * 16);
        break;
    }
    case IconKind::clipboard:
        rect(5, 4.5, 14, 17);
        rect(9, 2.5, 6, 4, 1);
        p.drawLine(QPointF(8.5 * u, 12 * u), QPointF(15.5 * u, 12 * u));
        p.drawLine(QPointF(8.5 * u, 16 * u), QPointF(13.5 * u, 16 * u));
        break;
    case IconKind::history:
        p.drawEllipse(QPointF(12 * u, 12 * u), 9 * u, 9 * u);
        p.drawLine(QPointF(12 * u, 7 * u), QPointF(12 * u, 12 * u));
        p.drawLine(QPointF(12 * u, 12 * u), QPointF(15.5 * u, 14 * u));
        break;
    case IconKind::trash:
        p.drawLine(QPointF(4 * u, 6.5 * u), QPointF(20 * u, 6.5 * u));
        rect(9, 3, 6, 3.5, 1);
        rect(6, 6.5, 12, 14.5);
        p.drawLine(QPointF(10 * u, 10 * u), QPointF(10 * u, 17.5 * u));
        p.drawLine(QPointF(14 * u, 10 * u), QPointF(14 * u, 17.5 * u));
        break;
    case IconKind::bug:
        p.drawRoundedRect(QRectF(7 * u, 7 * u, 10 * u, 14 * u), 5 * u, 5 * u);
        p.drawLine(QPointF(12 * u, 10 * u), QPointF(12 * u, 21 * u));
        p.drawLine(QPointF(9 * u, 7.5 * u), QPointF(7.5 * u, 4 * u));
        p.drawLine(QPointF(15 * u, 7.5 * u), QPointF(16.5 * u, 4 * u));
        for (const qreal y : {11.0, 15.0, 19.0}) {
            p.drawLine(QPointF(3.5 * u, y * u), QPointF(7 * u, y * u));
            p.drawLine(QPointF(17 * u, y * u), QPointF(20.5 * u, y * u));
        }
        break;
    case IconKind::download:
        p.drawLine(QPointF(12 * u, 3.5 * u), QPointF(12 * u, 15 * u));
        p.drawLine(QPointF(7 * u, 10 * u), QPointF(12 * u, 15 * u));
        p.drawLine(QPointF(17 * u, 10 * u), QPointF(12 * u, 15 * u));
        p.drawLine(QPointF(4.5 * u, 20 * u), QPointF(19.5 * u, 20 * u));
        break;
    case IconKind::update:
        p.drawArc(QRectF(4 * u, 4 * u, 16 * u, 16 * u), 100 * 16, 300 * 16);
        p.drawLine(QPointF(12 * u, 8 * u), QPointF(12 * u, 15 * u));
        p.drawLine(QPointF(9 * u, 12 * u), QPointF(12 * u, 15 * u));
        p.drawLine(QPointF(15 * u, 12 * u), QPointF(12 * u, 15 * u));
        break;
    case IconKind::minus: p.drawLine(QPointF(6 * u, 12 * u), QPointF(18 * u, 12 * u)); break;
    case IconKind::error:
        p.drawEllipse(QPointF(12 * u, 12 * u), 9 * u, 9 * u);
        p.drawLine(QPointF(12 * u, 7 * u), QPointF(12 * u, 13 * u));
        p.drawPoint(QPointF(12 * u, 16.5 * u));
        break;
    case IconKind::chevron:
        p.drawLine(QPointF(9.5 * u, 6 * u), QPointF(15.5 * u, 12 * u));
        p.drawLine(QPointF(15.5 * u, 12 * u), QPointF(9.5 * u, 18 * u));
        break;
    }
    p.end();
    return QIcon(pixmap);
}

}  // namespace app
