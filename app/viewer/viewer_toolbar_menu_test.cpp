// test-labels: unit
// The toolbar's hover menu on the app's fake clock: hover opens it, it
// closes 220 ms after the pointer left both regions and not before, moving
// from the button to the panel keeps it, a slider drag that ends outside
// both keeps it until 220 ms after the release, and the toggle.
#include "app/viewer/viewer_toolbar_menu.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QHelpEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSlider>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "app/testing/test_support.hpp"
#include "app/ui/zerav_theme.hpp"

namespace app {
namespace {

using testing::FakeClock;

constexpr Clock::Duration kJustBefore = ViewerToolbarMenu::kCloseDelay - Clock::Duration(1);

// A themed root view with a toolbar holding one hover menu whose panel has
// a slider.
struct MenuFixture {
    MenuFixture() {
        root.setProperty("overlayRoot", true);
        ZeravTheme::apply(&root);
        root.resize(640, 400);
        auto* column = new QVBoxLayout(&root);
        auto* bar = new QWidget();
        auto* row = new QHBoxLayout(bar);
        row->addSpacing(40);
        auto* content = new QWidget();
        content->setFixedWidth(240);
        auto* contentColumn = new QVBoxLayout(content);
        slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, 100);
        contentColumn->addWidget(slider);
        menu = new ViewerToolbarMenu(
            clock,
            [](std::function<void()> toggle) {
                auto* button = new QToolButton();
                button->setText(QStringLiteral("메뉴"));
                QObject::connect(button, &QToolButton::clicked, button, [toggle = std::move(toggle)] { toggle(); });
                return button;
            },
            content);
        row->addWidget(menu);
        row->addStretch(1);
        column->addWidget(bar);
        column->addStretch(1);
        root.show();
        testing::drain_events();
    }

    void enter(QWidget* widget) {
        QEnterEvent event(QPointF(2, 2), widget->mapTo(&root, QPointF(2, 2)), widget->mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(widget, &event);
    }
    // The pointer enters the widget and moves over it.
    void hover(QWidget* widget) {
        enter(widget);
        QMouseEvent move(QEvent::MouseMove, QPointF(3, 3), widget->mapToGlobal(QPointF(3, 3)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
    }
    void leave(QWidget* widget) {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(widget, &event);
    }
    void mouse(QWidget* widget, QEvent::Type type, QPointF at) {
        QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget, &event);
    }

    // The application exists before the widgets.
    bool ready = (testing::application(), true);
    FakeClock clock;
    QWidget root;
    QSlider* slider;
    ViewerToolbarMenu* menu;
};

TEST(ViewerToolbarMenuTest, HoverOpensAndLeavingBothRegionsClosesAfter220Ms) {
    MenuFixture f;
    QWidget* button = f.menu->button();
    f.hover(button);
    ASSERT_TRUE(f.menu->isOpen());
    ToolbarMenuPanel* panel = f.menu->panel();
    // An overlay child of the root view, under the button at its start edge.
    EXPECT_EQ(panel->parentWidget(), &f.root);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->isWindow());
    const QPoint buttonBottomLeft = button->mapTo(&f.root, QPoint(0, button->height()));
    EXPECT_EQ(panel->x(), buttonBottomLeft.x());
    EXPECT_GE(panel->y(), buttonBottomLeft.y());

    f.leave(button);
    f.clock.advance(kJustBefore);
    EXPECT_TRUE(f.menu->isOpen());
    EXPECT_TRUE(panel->isVisible());
    f.clock.advance(Clock::Duration(1));
    EXPECT_FALSE(f.menu->isOpen());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(f.clock.activeTimers(), 0u);

    // Coming back before the delay cancels the close.
    f.hover(button);
    f.leave(button);
    f.clock.advance(Clock::Duration(100));
    f.hover(button);
    f.clock.advance(Clock::Duration(1000));
    EXPECT_TRUE(f.menu->isOpen());
}

// The button's tooltip shows while the menu is closed, never over the open
// panel (where it covered the heading, "원격 사운드").
TEST(ViewerToolbarMenuTest, TheButtonsTooltipNeverCoversTheOpenPanel) {
    MenuFixture f;
    auto* button = f.menu->button();
    button->setToolTip(QStringLiteral("원격 사운드 음소거"));
    const auto askTooltip = [&] {
        QHelpEvent help(QEvent::ToolTip, QPoint(3, 3), button->mapToGlobal(QPoint(3, 3)));
        QApplication::sendEvent(button, &help);
        testing::drain_events();
        return QToolTip::isVisible() && QToolTip::text() == button->toolTip();
    };
    ASSERT_FALSE(f.menu->isOpen());
    EXPECT_TRUE(askTooltip());
    f.hover(button);
    ASSERT_TRUE(f.menu->isOpen());
    EXPECT_FALSE(QToolTip::isVisible());
    EXPECT_FALSE(askTooltip());
    f.menu->close();
    EXPECT_TRUE(askTooltip());
    QToolTip::hideText();
}

TEST(ViewerToolbarMenuTest, MovingFromTheButtonToThePanelKeepsItOpen) {
    MenuFixture f;
    f.hover(f.menu->button());
    f.leave(f.menu->button());
    f.clock.advance(Clock::Duration(150));
    f.enter(f.menu->panel());
    f.clock.advance(Clock::Duration(2000));
    EXPECT_TRUE(f.menu->isOpen());
    EXPECT_TRUE(f.menu->overPanel());
    // Entering the panel alone does not open a closed menu.
    f.leave(f.menu->panel());
    f.clock.advance(ViewerToolbarMenu::kCloseDelay);
    ASSERT_FALSE(f.menu->isOpen());
    f.enter(f.menu->panel());
    EXPECT_FALSE(f.menu->isOpen());
}

TEST(ViewerToolbarMenuTest, ASliderDragReleasedOutsideBothRegionsKeepsItOpenUntil220MsAfterTheRelease) {
    MenuFixture f;
    f.hover(f.menu->button());
    f.leave(f.menu->button());
    f.enter(f.menu->panel());
    // The press lands on the slider's handle (value 0: its left end); the
    // slider takes it, the menu still learns of it.
    const QPointF handle(3, f.slider->height() / 2.0);
    f.mouse(f.slider, QEvent::MouseButtonPress, handle);
    ASSERT_TRUE(f.slider->isSliderDown());
    EXPECT_TRUE(f.menu->pointerDown());
    // The drag leaves the panel and goes on far outside both regions.
    f.mouse(f.slider, QEvent::MouseMove, QPointF(120, 300));
    f.leave(f.menu->panel());
    f.clock.advance(Clock::Duration(5000));
    EXPECT_TRUE(f.menu->isOpen());
    // Released outside: 220 ms later it closes.
    f.mouse(f.slider, QEvent::MouseButtonRelease, QPointF(120, 300));
    EXPECT_FALSE(f.slider->isSliderDown());
    EXPECT_FALSE(f.menu->pointerDown());
    f.clock.advance(kJustBefore);
    EXPECT_TRUE(f.menu->isOpen());
    f.clock.advance(Clock::Duration(1));
    EXPECT_FALSE(f.menu->isOpen());
}

TEST(ViewerToolbarMenuTest, EnteringWithoutMovingOpensNothing) {
    MenuFixture f;
    // The button came under a still pointer (the window or the toolbar
    // changed): only the pointer's own movement opens the menu.
    f.enter(f.menu->button());
    EXPECT_FALSE(f.menu->isOpen());
    EXPECT_TRUE(f.menu->overButton());
    f.hover(f.menu->button());
    EXPECT_TRUE(f.menu->isOpen());
    // Closed by its toggle while the pointer stays: moving on does not
    // reopen it until the pointer has left and come back.
    auto* button = static_cast<QToolButton*>(f.menu->button());
    button->click();
    button->click();
    EXPECT_FALSE(f.menu->isOpen());
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), button->mapToGlobal(QPointF(5, 5)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(button, &move);
    EXPECT_FALSE(f.menu->isOpen());
    f.leave(button);
    f.hover(button);
    EXPECT_TRUE(f.menu->isOpen());
}

TEST(ViewerToolbarMenuTest, TheToggleOpensAndClosesIt) {
    MenuFixture f;
    auto* button = static_cast<QToolButton*>(f.menu->button());
    button->click();
    EXPECT_TRUE(f.menu->isOpen());
    EXPECT_TRUE(f.menu->panel()->isVisible());
    button->click();
    EXPECT_FALSE(f.menu->isOpen());
    EXPECT_FALSE(f.menu->panel()->isVisible());
    // A pending close is cancelled by the toggle, and the click that follows
    // the hover which opened the menu keeps it open.
    f.hover(button);
    f.leave(button);
    button->click();
    f.clock.advance(Clock::Duration(1000));
    EXPECT_TRUE(f.menu->isOpen());
    button->click();  // closes
    EXPECT_FALSE(f.menu->isOpen());
    button->click();  // opens again
    f.clock.advance(Clock::Duration(1000));
    EXPECT_TRUE(f.menu->isOpen());
    // Escape in the panel closes it; so does hiding the button's group.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(f.menu->panel(), &escape);
    EXPECT_FALSE(f.menu->isOpen());
    button->click();
    f.menu->hide();
    EXPECT_FALSE(f.menu->isOpen());
    EXPECT_FALSE(f.menu->panel()->isVisible());
}

}  // namespace
}  // namespace app
