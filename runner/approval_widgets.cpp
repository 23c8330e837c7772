#include "runner/approval_widgets.hpp"

#include <algorithm>

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHoverEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QPolygonF>
#include <QToolTip>
#include <QWindow>

#include "remote/common/text.hpp"
#include "runner/injected_input_detector.hpp"

namespace runner {

namespace approval_ui {

QString from_utf8(std::string_view text) {
    if (!remote::is_valid_utf8(text)) throw std::runtime_error(kDecodeFailure);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QPalette surface_palette(const QColor& background) {
    QPalette palette;
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, kText);
    palette.setColor(QPalette::Text, kText);
    palette.setColor(QPalette::Base, kNeutralFill);
    palette.setColor(QPalette::Button, kNeutralFill);
    palette.setColor(QPalette::ButtonText, kText);
    palette.setColor(QPalette::Highlight, kAccent);
    palette.setColor(QPalette::HighlightedText, kText);
    palette.setColor(QPalette::ToolTipBase, kNeutralFill);
    palette.setColor(QPalette::ToolTipText, kText);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, kDimText);
    palette.setColor(QPalette::Disabled, QPalette::Text, kDimText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, kDimText);
    return palette;
}

QPalette menu_palette() {
    QPalette palette = surface_palette(kPromptBackground);
    palette.setColor(QPalette::Base, kPromptBackground);
    return palette;
}

void style_menu(QMenu* menu) {
    menu->setPalette(menu_palette());
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: #191919; color: #f2f2f2; border: 1px solid #393939; border-radius: 5px;"
                       " padding: 4px 0; font-family: \"Noto Sans CJK KR\"; font-size: 14px; }"
                       "QMenu::item { padding: 8px 20px; background: transparent; }"
                       "QMenu::item:selected { background: #262626; }"
                       "QMenu::item:disabled { color: #6e6e6e; }"
                       "QMenu::separator { height: 1px; background: #393939; margin: 4px 0; }"));
}

void style_tooltips() {
    QPalette tips = QToolTip::palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        tips.setColor(group, QPalette::ToolTipBase, QColor(0x29, 0x29, 0x29));
        tips.setColor(group, QPalette::ToolTipText, Qt::white);
        tips.setColor(group, QPalette::Window, QColor(0x29, 0x29, 0x29));
        tips.setColor(group, QPalette::WindowText, Qt::white);
    }
    QToolTip::setPalette(tips);
    QFont font(QStringLiteral("Noto Sans CJK KR"));
    font.setPixelSize(13);
    QToolTip::setFont(font);
}

QFont ui_font(int points, QFont::Weight weight) {
    QFont font(QStringLiteral("Noto Sans CJK KR"));
    font.setPixelSize((points * 96 + 36) / 72);
    font.setWeight(weight);
    return font;
}

namespace {

bool is_input_event(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: return true;
    default: return false;
    }
}

bool injected(const QInputEvent& event) {
    const InjectedInputDetector* detector = InjectedInputDetector::instance();
    return detector != nullptr && detector->is_injected(event);
}

// Pictograms are drawn in a 58-unit box (the prompt's tile) and scaled to
// the tile they sit in.
void draw_glyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& colour, bool in_use) {
    p.save();
    p.translate(box.topLeft());
    const double s = box.width() / 58.0;
    p.scale(s, s);
    QPen pen(colour, 2.4);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::screen:
        p.drawRoundedRect(QRectF(13, 15, 32, 22), 2.5, 2.5);
        p.drawLine(QPointF(29, 37), QPointF(29, 42));
        p.drawLine(QPointF(21, 43), QPointF(37, 43));
        break;
    case Glyph::input:
        p.drawRoundedRect(QRectF(8, 24, 29, 16), 2.5, 2.5);
        for (int i = 0; i < 4; ++i) p.drawPoint(QPointF(13 + i * 6.3, 29));
        p.drawLine(QPointF(15, 35), QPointF(30, 35));
        p.drawRoundedRect(QRectF(40, 19, 11, 18), 5.5, 5.5);
        p.drawLine(QPointF(45.5, 19), QPointF(45.5, 25));
        break;
    case Glyph::clipboard:
        p.drawRoundedRect(QRectF(17, 14, 24, 31), 2.5, 2.5);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(24, 11, 10, 6), 1.5, 1.5);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(22, 25), QPointF(36, 25));
        p.drawLine(QPointF(22, 31), QPointF(36, 31));
        p.drawLine(QPointF(22, 37), QPointF(31, 37));
        break;
    case Glyph::sound: {
        QPainterPath speaker;
        speaker.moveTo(12, 24);
        speaker.lineTo(18, 24);
        speaker.lineTo(26, 17);
        speaker.lineTo(26, 41);
        speaker.lineTo(18, 34);
        speaker.lineTo(12, 34);
        speaker.closeSubpath();
        p.drawPath(speaker);
        p.drawArc(QRectF(24, 22, 12, 14), -50 * 16, 100 * 16);
        p.drawArc(QRectF(24, 16, 20, 26), -50 * 16, 100 * 16);
        p.drawArc(QRectF(24, 10, 28, 38), -50 * 16, 100 * 16);
        break;
    }
    case Glyph::shield: {
        QPainterPath shield;
        shield.moveTo(29, 11);
        shield.lineTo(44, 17);
        shield.cubicTo(44, 32, 38, 41, 29, 47);
        shield.cubicTo(20, 41, 14, 32, 14, 17);
        shield.closeSubpath();
        p.drawPath(shield);
        if (in_use) {
            p.drawLine(QPointF(22, 29), QPointF(27, 34));
            p.drawLine(QPointF(27, 34), QPointF(36, 24));
        } else {
            p.drawLine(QPointF(29, 21), QPointF(29, 31));
            p.drawPoint(QPointF(29, 37));
        }
        break;
    }
    }
    p.restore();
}

// Profile list items as the app's lists draw theirs: 32 high, the name 12
// from the left, one line, centred vertically, elided at the end; the
// selection (which follows the pointer in an open list) lighter; the
// profile in use ticked in the accent colour at the right end, so that it
// stays marked while the pointer is on another row.
class ProfileDelegate : public QStyledItemDelegate {
public:
    explicit ProfileDelegate(QComboBox* box) : QStyledItemDelegate(box), box_(box) {}
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool marked = (option.state & QStyle::State_Selected) != 0;
        const bool chosen = index.row() == box_->currentIndex();
        p->fillRect(option.rect, marked ? QColor(0x3a, 0x3a, 0x3a) : kPromptBackground);
        p->setPen(kText);
        p->setFont(option.font);
        const QRect text = option.rect.adjusted(12, 0, -30, 0);
        p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                    option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, text.width()));
        if (!chosen) return;
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        QPen tick(kAccent, 2.0);
        tick.setCapStyle(Qt::RoundCap);
        tick.setJoinStyle(Qt::RoundJoin);
        p->setPen(tick);
        const QPointF at(option.rect.right() - 22.0, option.rect.center().y() + 0.5);
        p->drawPolyline(QPolygonF({at, at + QPointF(3.5, 3.5), at + QPointF(10, -4)}));
        p->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kListRowHeight};
    }

private:
    QComboBox* box_;  // the owner
};

}  // namespace

void Tile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = always_on_ || isChecked() || (glyph_ == Glyph::shield && in_use_);
    // The accent colour means "on" and nothing else: the focus is a light
    // ring, as on the action buttons. An accent focus ring on a tile that is
    // off reads as on, so a click that switched it off looked like it had
    // only taken the focus.
    const QColor outline = hasFocus() ? kText : on ? kAccent : kTileOff;
    QColor glyph = on ? kAccent : kText;
    // A tile fixed in its state reads as that state: one that is on but
    // cannot be switched (control in a control request) is drawn on.
    if (!isEnabled() && !on) glyph = kDimText;
    const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    p.setPen(QPen(outline, hasFocus() ? 3.0 : 1.5));
    p.setBrush(on ? kAccent.darker(420) : Qt::transparent);
    p.drawRoundedRect(frame, corner_, corner_);
    // The pictogram alone, in a box inset from the border; the text is the
    // tool tip.
    const double side = std::min(width(), height()) * 0.84;
    draw_glyph(p, glyph_, QRectF((width() - side) / 2, (height() - side) / 2, side, side), glyph, in_use_);
}

void ActionButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = fill_;
    if (isDown()) fill = fill.darker(120);
    if (!isEnabled()) fill = fill.darker(170);
    p.setPen(hasFocus() ? QPen(kText, 2.0) : Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), corner_, corner_);
    p.setPen(isEnabled() ? kText : kDimText);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
}

ProfileCombo::ProfileCombo(QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new ProfileDelegate(this));
    setFocusPolicy(Qt::StrongFocus);
    // The open list on the window's background, not the lighter fill.
    QPalette list = view()->palette();
    list.setColor(QPalette::Base, kPromptBackground);
    list.setColor(QPalette::Window, kPromptBackground);
    view()->setPalette(list);
    view()->viewport()->installEventFilter(this);
}

void ProfileCombo::showPopup() {
    QComboBox::showPopup();
    select_at(view()->viewport()->mapFromGlobal(QCursor::pos()));
    QWidget* list = view()->window();
    if (list == window()) return;
    list->setPalette(menu_palette());
}

bool ProfileCombo::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view()->viewport()) {
        switch (event->type()) {
        case QEvent::MouseMove: select_at(static_cast<QMouseEvent*>(event)->position().toPoint()); break;
        case QEvent::HoverEnter:
        case QEvent::HoverMove: select_at(static_cast<QHoverEvent*>(event)->position().toPoint()); break;
        default: break;
        }
    }
    return QComboBox::eventFilter(watched, event);
}

void ProfileCombo::select_at(QPoint at) {
    if (!view()->isVisible() || !view()->viewport()->rect().contains(at)) return;
    const QModelIndex under = view()->indexAt(at);
    if (under.isValid() && under != view()->currentIndex()) view()->setCurrentIndex(under);
}

void ProfileCombo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(hasFocus() ? kAccent : kTileOff, hasFocus() ? 2.0 : 1.0));
    p.setBrush(kPromptBackground);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    const QRect text = rect().adjusted(8, 0, -24, 0);
    p.setPen(isEnabled() ? kText : kDimText);
    p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               fontMetrics().elidedText(currentText(), Qt::ElideRight, text.width()));
    // The arrow: a thin chevron, as the app's drop-downs draw it.
    const double x = width() - 14;
    const double y = height() / 2.0;
    QPen arrow(isEnabled() ? kText : kDimText, 1.6);
    arrow.setCapStyle(Qt::RoundCap);
    arrow.setJoinStyle(Qt::RoundJoin);
    p.setPen(arrow);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(x - 4, y - 2), QPointF(x, y + 2), QPointF(x + 4, y - 2)}));
}

}  // namespace approval_ui

using namespace approval_ui;

ApprovalSurface::ApprovalSurface(ApprovalWindow* owner, bool bar)
    : QWidget(nullptr, Qt::Window), owner_(owner), bar_(bar) {
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_DeleteOnClose, false);
    if (bar) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    setAutoFillBackground(true);
    setPalette(surface_palette(bar ? kBarBackground : kPromptBackground));
    qApp->installEventFilter(this);
}

void ApprovalSurface::detach() {
    if (owner_ != nullptr) qApp->removeEventFilter(this);
    owner_ = nullptr;
}

bool ApprovalSurface::eventFilter(QObject* watched, QEvent* event) {
    if (owner_ == nullptr || !is_input_event(event->type())) return false;
    auto* window = qobject_cast<QWindow*>(watched);
    if (window == nullptr || !owns(window)) return false;
    const auto& input = static_cast<const QInputEvent&>(*event);
    input_tagged_ = injected(input);
    if (!input_tagged_) return false;
    bool pass = owner_->tagged_input_allowed();
    // The administrator-window button never takes injected input.
    if (pass && admin != nullptr && window == windowHandle()) {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
            pass = QApplication::focusWidget() != admin;
        } else if (event->type() != QEvent::Wheel) {
            const QPoint at = static_cast<const QMouseEvent&>(input).position().toPoint();
            QWidget* target = childAt(at);
            pass = target != admin;
        }
    }
    if (pass) return false;
    event->accept();
    return true;
}

void ApprovalSurface::closeEvent(QCloseEvent* event) {
    event->ignore();
    run([this](ApprovalWindow& owner) {
        if (bar_) {
            owner.end_session();
        } else {
            owner.decide(false);
        }
    });
}

void ApprovalSurface::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        run([this](ApprovalWindow& owner) {
            if (bar_) {
                owner.end_session();
            } else {
                owner.decide(false);
            }
        });
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // The default button answers Enter: "거절", unless "승인" has the
        // focus (or was made the default).
        const bool approve_default = approve != nullptr && (approve->hasFocus() || approve->isDefault());
        run([this, approve_default](ApprovalWindow& owner) {
            if (bar_) {
                if (approve_default) owner.end_session();
            } else {
                owner.decide(approve_default);
            }
        });
        return;
    }
    QWidget::keyPressEvent(event);
}

void ApprovalSurface::mousePressEvent(QMouseEvent* event) {
    if (!bar_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The bar follows the pointer itself: a move handed to the window manager
    // (startSystemMove) is taken by some and silently dropped by others
    // (openbox, for this frameless window), which left the bar fixed.
    drag_offset_ = event->globalPosition().toPoint() - pos();
}

void ApprovalSurface::mouseMoveEvent(QMouseEvent* event) {
    if (drag_offset_ && (event->buttons() & Qt::LeftButton) != 0) {
        move(event->globalPosition().toPoint() - *drag_offset_);
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void ApprovalSurface::mouseReleaseEvent(QMouseEvent* event) {
    drag_offset_.reset();
    QWidget::mouseReleaseEvent(event);
}

void ApprovalSurface::contextMenuEvent(QContextMenuEvent* event) {
    if (!bar_) {
        event->ignore();
        return;
    }
    const QPoint at =
        event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(24, height())) : event->globalPos();
    // Not exec(): the bridge may dismiss the bar while the menu is open.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("barMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    style_menu(menu);
    menu->addAction(QStringLiteral("최소화"), this, [this] { showMinimized(); });
    menu->popup(at);
}

bool ApprovalSurface::owns(const QWindow* window) const {
    if (window == windowHandle()) return true;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == this || top->windowHandle() != window) continue;
        for (QWidget* w = top; w != nullptr; w = w->parentWidget()) {
            if (w == this) return true;
        }
    }
    return false;
}

}  // namespace runner
