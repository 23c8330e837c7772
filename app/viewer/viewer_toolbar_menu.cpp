#include "app/viewer/viewer_toolbar_menu.hpp"

#include <algorithm>

#include <QApplication>
#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/ui/widget_kit.hpp"
#include "toolkit/engine.hpp"

namespace app {

namespace {

// Escape pressed anywhere in the app while a panel is open: the panel has
// no keyboard focus of its own (hovering gives none).
class EscapeWatcher final : public QObject {
public:
    explicit EscapeWatcher(ViewerToolbarMenu& menu) : menu_(&menu) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && menu_ &&
            menu_->isOpen()) {
            menu_->close();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // It may outlive the menu until its deferred deletion.
    QPointer<ViewerToolbarMenu> menu_;
};

}  // namespace

ToolbarMenuPanel::ToolbarMenuPanel(ViewerToolbarMenu& menu, QWidget* content) : menu_(menu) {
    setObjectName(QStringLiteral("toolbarMenuPanel"));
    setAttribute(Qt::WA_StyledBackground, true);
    // The panel lies over the video: the pointer over it is the app's, not
    // the remote PC's.
    setProperty(toolkit::kLocalInputProperty, true);
    setStyleSheet(QStringLiteral(
        "QFrame#toolbarMenuPanel { background: #191919; border: 1px solid #393939; border-radius: 8px; }"
        "QSlider::groove:horizontal { height: 4px; background: #393939; border-radius: 2px; }"
        "QSlider::sub-page:horizontal { background: #83B9FF; border-radius: 2px; }"
        "QSlider::sub-page:horizontal:disabled { background: #4a5566; }"
        "QSlider::handle:horizontal { background: #83B9FF; width: 14px; margin: -5px 0; border-radius: 7px; }"
        "QSlider::handle:horizontal:disabled { background: #6e6e6e; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(content);
    hide();
}

void ToolbarMenuPanel::enterEvent(QEnterEvent* event) {
    QFrame::enterEvent(event);
    menu_.panelEntered();
}

void ToolbarMenuPanel::leaveEvent(QEvent* event) {
    QFrame::leaveEvent(event);
    menu_.panelLeft();
}

void ToolbarMenuPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        menu_.close();
        return;
    }
    QFrame::keyPressEvent(event);
}

ViewerToolbarMenu::ViewerToolbarMenu(Clock& clock, const ButtonBuilder& buildButton, QWidget* content, QWidget* parent)
    : QWidget(parent), clock_(clock) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    button_ = buildButton([this] { toggle(); });
    // Hovering means the pointer moving over the button.
    button_->setMouseTracking(true);
    layout->addWidget(button_);
    // Without a parent until it first opens: the root view is known then.
    panel_ = new ToolbarMenuPanel(*this, content);
    button_->installEventFilter(this);
    watch(panel_);
}

ViewerToolbarMenu::~ViewerToolbarMenu() {
    closeTimer_.reset();
    if (root_) root_->removeEventFilter(this);
    delete panel_.data();
}

void ViewerToolbarMenu::open() {
    if (open_ || !panel_) return;
    QWidget* root = overlayRoot(this);
    if (root != root_) {
        if (root_) root_->removeEventFilter(this);
        root_ = root;
        root_->installEventFilter(this);
    }
    if (panel_->parentWidget() != root_) panel_->setParent(root_);
    open_ = true;
    hoverPending_ = false;
    escape_ = std::make_unique<EscapeWatcher>(*this);
    place();
    panel_->show();
    panel_->raise();
    // The button's tooltip would lie over the panel's heading: it goes now
    // (hideText() alone lets it linger while it fades).
    QToolTip::hideText();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->inherits("QTipLabel")) top->hide();
    }
}

void ViewerToolbarMenu::close() {
    closeTimer_.reset();
    overPanel_ = false;
    pointerDown_ = false;
    openedByHover_ = false;
    if (!open_) return;
    open_ = false;
    // Not from within its own filter: it goes once the event is handled.
    if (escape_) escape_.release()->deleteLater();
    if (panel_) panel_->hide();
}

void ViewerToolbarMenu::toggle() {
    closeTimer_.reset();
    hoverPending_ = false;
    if (open_ && openedByHover_) {
        // The click that follows the hover which opened it keeps it open.
        openedByHover_ = false;
        return;
    }
    if (open_) {
        close();
    } else {
        open();
    }
}

void ViewerToolbarMenu::buttonEntered() {
    closeTimer_.reset();
    overButton_ = true;
    hoverPending_ = !open_;
}

void ViewerToolbarMenu::buttonHovered() {
    if (!overButton_ || !hoverPending_ || open_) return;
    open();
    openedByHover_ = open_;
}

void ViewerToolbarMenu::panelEntered() {
    closeTimer_.reset();
    overPanel_ = true;
}

void ViewerToolbarMenu::buttonLeft() {
    overButton_ = false;
    hoverPending_ = false;
    scheduleClose();
}

void ViewerToolbarMenu::panelLeft() {
    overPanel_ = false;
    scheduleClose();
}

void ViewerToolbarMenu::scheduleClose() {
    closeTimer_.reset();
    QPointer<ViewerToolbarMenu> self(this);
    closeTimer_ = clock_.singleShot(kCloseDelay, [self] {
        if (!self) return;
        // The timer is this callback's own: it goes once the callback ends.
        std::unique_ptr<Timer> fired = std::move(self->closeTimer_);
        if (self->open_ && !self->overButton_ && !self->overPanel_ && !self->pointerDown_) self->close();
    });
}

void ViewerToolbarMenu::place() {
    if (!open_ || !panel_ || !root_) return;
    panel_->adjustSize();
    const QPoint below = button_->mapTo(root_, QPoint(0, button_->height() + 4));
    const int x = std::clamp(below.x(), 8, std::max(8, root_->width() - panel_->width() - 8));
    panel_->move(x, below.y());
}

void ViewerToolbarMenu::watch(QObject* object) {
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        if (child->isWidgetType()) watch(child);
    }
}

bool ViewerToolbarMenu::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ToolTip:
        // The open panel says what the button is for; its tooltip would only
        // cover the panel's heading.
        if (watched == button_ && open_) return true;
        break;
    case QEvent::Enter:
        if (watched == button_) buttonEntered();
        break;
    case QEvent::Leave:
        if (watched == button_) buttonLeft();
        break;
    case QEvent::MouseMove:
        if (watched == button_ && static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) buttonHovered();
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (watched != root_) pointerDown_ = true;
        break;
    case QEvent::MouseButtonRelease:
        if (watched != root_) {
            pointerDown_ = false;
            scheduleClose();
        }
        break;
    case QEvent::ChildAdded:
        if (watched != root_ && watched != button_) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) watch(child);
        }
        break;
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::LayoutRequest:
        if (watched == root_ || watched == button_ || watched == panel_) place();
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void ViewerToolbarMenu::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    close();
}

}  // namespace app
