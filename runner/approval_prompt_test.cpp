// test-labels: x11
// The approval prompt as a person meets it: a 1280×720 display managed by
// openbox, used with the mouse through X (xdotool).
#include "runner/approval_window.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QToolTip>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/injection_test_support.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::PrivateWindowManager;
using remote::media::testing::PrivateXServer;
using runner::ApprovalWindow;
using runner::testing::xdotool;
using toolkit::testing::drain_events;
using toolkit::testing::run_until;

const QColor kAccent(0x4c, 0x8d, 0xf6);

// Pixels of the widget as drawn within `tolerance` of `colour`.
int pixels_near(QWidget* widget, const QColor& colour, int tolerance = 40) {
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            count += std::max({std::abs(qRed(p) - colour.red()), std::abs(qGreen(p) - colour.green()),
                               std::abs(qBlue(p) - colour.blue())}) <= tolerance;
        }
    }
    return count;
}

class ApprovalPromptTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> x;
    static inline std::unique_ptr<PrivateWindowManager> wm;

    static void SetUpTestSuite() {
        x = std::make_unique<PrivateXServer>(1280, 720);
        wm = std::make_unique<PrivateWindowManager>(x->display());
        setenv("DISPLAY", x->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
    }
    static void TearDownTestSuite() {
        wm.reset();
        x.reset();
    }

    void SetUp() override {
        window = ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
        window->set_profiles({{"basic", "기본", true, true, 0x23},
                              {"view", "화면공유", false, false, 0},
                              {"full", "전체 액세스", true, true, 0xFB}},
                             "basic");
        // Control off by default, as the app's setting starts.
        window->show_request("REQ-P", 0, "123456789", false, false, true, false, true, true);
        ASSERT_TRUE(run_until([this] { return window->window() != nullptr && window->window()->isActiveWindow(); }));
    }
    void TearDown() override {
        window.reset();
        drain_events();
    }

    template <class T = QWidget>
    T* find(const char* name) const {
        return window->window()->findChild<T*>(QString::fromLatin1(name));
    }

    // Puts the pointer over the widget's centre, as X sees it (the window
    // manager may still be placing the window: then it is moved again).
    static void point_at(QWidget* w) {
        ASSERT_TRUE(run_until([w] {
            const QPoint at = w->mapToGlobal(w->rect().center());
            if (xdotool(x->display(), {"mousemove", std::to_string(at.x()), std::to_string(at.y())}) != 0) return false;
            drain_events();
            return w->underMouse();
        }));
    }

    // Picks a profile as a person does: a press on the closed list, the
    // release on the item. A release Qt takes within the double-click
    // interval of the list opening is ignored; then the item is clicked.
    void pick(int index) {
        auto* profiles = find<QComboBox>("profiles");
        ASSERT_NE(profiles, nullptr);
        point_at(profiles);
        ASSERT_EQ(xdotool(x->display(), {"mousedown", "1"}), 0);
        ASSERT_TRUE(run_until([profiles] { return profiles->view()->isVisible(); }));
        QAbstractItemView* list = profiles->view();
        point_at(list->viewport());
        const QPoint item =
            list->viewport()->mapToGlobal(list->visualRect(profiles->model()->index(index, 0)).center());
        ASSERT_EQ(
            xdotool(x->display(), {"mousemove", std::to_string(item.x()), std::to_string(item.y()), "mouseup", "1"}),
            0);
        ASSERT_TRUE(run_until([&] {
            if (profiles->currentIndex() == index && !list->isVisible()) return true;
            if (list->isVisible() && !QApplication::mouseButtons() && list->currentIndex().row() == index)
                xdotool(x->display(), {"click", "1"});
            return false;
        }));
    }

    std::unique_ptr<ApprovalWindow> window;
};

// A profile switches the tiles; one click on a tile switches it over, and
// the tile then shows its new state also while it has the focus: the accent
// colour (outline, pictogram) on a tile means on, the focus is shown apart.
TEST_F(ApprovalPromptTest, OneClickSwitchesATileAndItShowsTheNewState) {
    const struct {
        int profile;
        const char* tile;
        bool on_after_pick;
    } cases[] = {{2, "controlToggle", true},
                 {1, "controlToggle", false},
                 {0, "clipboardToggle", true},
                 {1, "soundToggle", false},
                 {0, "soundToggle", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tile) + " after profile " + std::to_string(c.profile));
        pick(c.profile);
        auto* tile = find<QAbstractButton>(c.tile);
        ASSERT_NE(tile, nullptr);
        ASSERT_EQ(tile->isChecked(), c.on_after_pick);
        point_at(tile);
        ASSERT_EQ(xdotool(x->display(), {"click", "1"}), 0);
        ASSERT_TRUE(run_until([&] { return tile->isChecked() != c.on_after_pick && tile->hasFocus(); }));
        const bool on = !c.on_after_pick;
        const int accent_focused = pixels_near(tile, kAccent);
        EXPECT_EQ(accent_focused > 0, on) << accent_focused << " accent pixels";
        // The focus itself shows.
        find<QWidget>("reject")->setFocus();
        drain_events();
        ASSERT_FALSE(tile->hasFocus());
        EXPECT_EQ(pixels_near(tile, kAccent) > 0, on);
        const QImage unfocused = tile->grab().toImage();
        tile->setFocus();
        drain_events();
        EXPECT_NE(tile->grab().toImage(), unfocused) << "the focus does not show";
        find<QWidget>("reject")->setFocus();
    }
}

// In a control request the control tile is on and cannot be switched off:
// it is drawn as an on tile is, its pictogram in the accent colour as well
// as its border, not as a tile that is off.
TEST_F(ApprovalPromptTest, TheFixedControlTileOfAControlRequestReadsAsOn) {
    window->show_request("REQ-C", 3, "123456789", true, true, true, false, true, true);
    ASSERT_TRUE(run_until([this] {
        return window->window() != nullptr && window->window()->isActiveWindow() && find<QWidget>("controlToggle");
    }));
    auto* tile = find<QAbstractButton>("controlToggle");
    ASSERT_TRUE(tile->isChecked());
    ASSERT_FALSE(tile->isEnabled());
    ASSERT_FALSE(tile->hasFocus());
    const QImage fixed = tile->grab().toImage();
    tile->setEnabled(true);
    drain_events();
    ASSERT_FALSE(tile->hasFocus());
    EXPECT_EQ(fixed, tile->grab().toImage()) << pixels_near(tile, kAccent) << " accent pixels when switchable";
}

}  // namespace

// The open profile list draws its rows as the app's lists do: 32 px high,
// the row under the pointer lighter than the rest, the profile in use
// ticked; and a tile's tooltip is
// dark like the window, never the desktop's light yellow.
// One row is marked in the open list, the one under the pointer, also when
// the list opens under a pointer that does not move: the profile in use
// ("기본", the first row) keeps only its tick.
TEST_F(ApprovalPromptTest, TheListMarksTheRowUnderThePointerAlsoWhenItOpensUnderIt) {
    auto* profiles = find<QComboBox>("profiles");
    ASSERT_NE(profiles, nullptr);
    ASSERT_EQ(profiles->currentIndex(), 0);
    QAbstractItemView* list = profiles->view();
    const auto open_by_keyboard = [&] {
        profiles->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(xdotool(x->display(), {"key", "space"}), 0);
        ASSERT_TRUE(run_until([list] { return list->isVisible(); }));
    };
    // Where the last row lies once open; then the pointer waits there.
    open_by_keyboard();
    const QPoint last = list->viewport()->mapToGlobal(list->visualRect(profiles->model()->index(2, 0)).center());
    ASSERT_EQ(xdotool(x->display(), {"key", "Escape"}), 0);
    ASSERT_TRUE(run_until([list] { return !list->isVisible(); }));
    ASSERT_EQ(xdotool(x->display(), {"mousemove", std::to_string(last.x()), std::to_string(last.y())}), 0);
    drain_events();
    open_by_keyboard();
    ASSERT_TRUE(run_until([&] { return list->underMouse(); }));
    drain_events();
    EXPECT_EQ(list->currentIndex().row(), 2);
    const QImage drawn = list->viewport()->grab().toImage();
    const auto shade = [&](int row) {
        const QRect place = list->visualRect(profiles->model()->index(row, 0));
        return qGray(drawn.pixel(place.left() + 4, place.center().y()));
    };
    EXPECT_GT(shade(2), shade(1) + 10);
    EXPECT_EQ(shade(0), shade(1));
    ASSERT_EQ(xdotool(x->display(), {"key", "Escape"}), 0);
    ASSERT_TRUE(run_until([list] { return !list->isVisible(); }));
}

TEST_F(ApprovalPromptTest, TheListAndTheTooltipsFollowTheProgramsLook) {
    auto* profiles = find<QComboBox>("profiles");
    ASSERT_NE(profiles, nullptr);
    point_at(profiles);
    ASSERT_EQ(xdotool(x->display(), {"click", "1"}), 0);
    ASSERT_TRUE(run_until([profiles] { return profiles->view()->isVisible(); }));
    QAbstractItemView* list = profiles->view();
    for (int row = 0; row < profiles->count(); ++row)
        EXPECT_EQ(list->visualRect(profiles->model()->index(row, 0)).height(), 32) << row;
    // The pointer on the last row: it is the lighter one.
    const QRect last = list->visualRect(profiles->model()->index(2, 0));
    const QPoint at = list->viewport()->mapToGlobal(last.center());
    ASSERT_TRUE(run_until([&] {
        xdotool(x->display(), {"mousemove", std::to_string(at.x()), std::to_string(at.y())});
        drain_events();
        return list->currentIndex().row() == 2;
    }));
    const QImage drawn = list->viewport()->grab().toImage();
    const QRgb hovered = drawn.pixel(last.right() - 4, last.center().y());
    const QRgb other = drawn.pixel(last.right() - 4, list->visualRect(profiles->model()->index(0, 0)).center().y());
    EXPECT_GT(qGray(hovered), qGray(other) + 10) << std::hex << hovered << " " << other;
    // The profile in use ("기본", the first row) keeps its tick in the accent
    // colour while the pointer is on another row, which has none.
    ASSERT_EQ(profiles->currentIndex(), 0);
    const auto accent_in = [&](int row) {
        const QRect place = list->visualRect(profiles->model()->index(row, 0));
        int count = 0;
        for (int y = place.top(); y <= place.bottom(); ++y) {
            for (int x = place.left(); x <= place.right(); ++x) {
                const QRgb p = drawn.pixel(x, y);
                count += std::max({std::abs(qRed(p) - kAccent.red()), std::abs(qGreen(p) - kAccent.green()),
                                   std::abs(qBlue(p) - kAccent.blue())}) <= 40;
            }
        }
        return count;
    };
    EXPECT_GE(accent_in(0), 8);
    EXPECT_EQ(accent_in(2), 0);
    EXPECT_EQ(accent_in(1), 0);
    ASSERT_EQ(xdotool(x->display(), {"key", "Escape"}), 0);
    ASSERT_TRUE(run_until([list] { return !list->isVisible(); }));

    // A tooltip shown for a tile: a dark panel with light text.
    auto* tile = find<QAbstractButton>("controlToggle");
    ASSERT_NE(tile, nullptr);
    QToolTip::showText(tile->mapToGlobal(tile->rect().center()), QStringLiteral("키보드·마우스 제어"), tile);
    QWidget* tip = nullptr;
    ASSERT_TRUE(run_until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
        return tip != nullptr;
    }));
    const QImage panel = tip->grab().toImage();
    EXPECT_LT(qGray(panel.pixel(panel.width() / 2, 2)), 80) << std::hex << panel.pixel(panel.width() / 2, 2);
    QToolTip::hideText();
}
