// test-labels: x11
#include "runner/window_presentation.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QScreen>
#include <QWindow>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "remote/media/x11_desktop.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/lan_bridge.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::PrivateXServer;
using runner::WindowPresentation;
using toolkit::testing::run_until;

class WindowPresentationTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> xserver;
    static inline std::unique_ptr<remote::media::X11Connection> x;

    // Two monitors side by side: LEFT 0,0 1000x800 on the server's output and
    // RIGHT 1000,0 920x700 without one.
    static void SetUpTestSuite() {
        xserver = std::make_unique<PrivateXServer>(1920, 1080);
        x = std::make_unique<remote::media::X11Connection>(xserver->display());
        // The output gets a 75 Hz mode (Xvfb's own mode has no timings).
        const std::uint32_t output =
            remote::media::testing::set_crtc_timings(x->get(), x->root(), 185'625'000, 2200, 1125, "75hz");
        ASSERT_NE(output, 0u);
        ASSERT_TRUE(remote::media::testing::set_monitor(x->get(), x->root(), "LEFT", 0, 0, 1000, 800, true, output));
        ASSERT_TRUE(remote::media::testing::set_monitor(x->get(), x->root(), "RIGHT", 1000, 0, 920, 700, false));
        const auto monitors = remote::media::read_x11_monitors(*x);
        ASSERT_EQ(monitors.size(), 2u);
        setenv("DISPLAY", xserver->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
    }
    static void TearDownTestSuite() {
        x.reset();
        xserver.reset();
    }

    void SetUp() override {
        window = std::make_unique<QWidget>();
        window->setGeometry(100, 120, 640, 480);
        window->show();
        ASSERT_TRUE(run_until([&] { return x_geometry() == QRect(100, 120, 640, 480); }));
    }
    void TearDown() override {
        window.reset();
        toolkit::testing::drain_events();
    }

    // The window's rectangle as the X server has it, in root coordinates.
    QRect x_geometry() const {
        if (!window->isVisible()) return {};
        xcb_connection_t* c = x->get();
        const auto id = static_cast<xcb_window_t>(window->winId());
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
        auto* translated =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, x->root(), 0, 0), nullptr);
        QRect rect;
        if (geometry != nullptr && translated != nullptr)
            rect = QRect(translated->dst_x, translated->dst_y, geometry->width, geometry->height);
        std::free(geometry);
        std::free(translated);
        return rect;
    }

    bool settles_at(const QRect& expected) {
        return run_until([&] { return x_geometry() == expected && window->geometry() == expected; });
    }

    // The window's rectangles as X, the widget and its QWindow have them,
    // for a failure's message.
    std::string rectangles() const {
        const auto text = [](const QRect& r) {
            return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                   std::to_string(r.height());
        };
        return "X " + text(x_geometry()) + ", Qt " + text(window->geometry()) + ", QWindow " +
               (window->windowHandle() != nullptr ? text(window->windowHandle()->geometry()) : std::string("none"));
    }

    std::unique_ptr<QWidget> window;
};

TEST_F(WindowPresentationTest, EnterAndLeaveGiveTheExactGeometry) {
    WindowPresentation presentation(window.get());
    presentation.set_fullscreen(true);
    EXPECT_TRUE(presentation.is_fullscreen());
    EXPECT_TRUE(settles_at(QRect(0, 0, 1000, 800))) << x_geometry().x() << "," << x_geometry().width();
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->windowState().testFlag(Qt::WindowFullScreen));

    // Asking again changes nothing.
    presentation.set_fullscreen(true);
    EXPECT_TRUE(settles_at(QRect(0, 0, 1000, 800)));

    presentation.set_fullscreen(false);
    EXPECT_FALSE(presentation.is_fullscreen());
    EXPECT_TRUE(settles_at(QRect(100, 120, 640, 480)));
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window->windowState(), Qt::WindowNoState);
    presentation.set_fullscreen(false);
    EXPECT_TRUE(settles_at(QRect(100, 120, 640, 480)));
}

TEST_F(WindowPresentationTest, MaximisedComesBackMaximised) {
    window->showMaximized();
    ASSERT_TRUE(run_until([&] { return window->isMaximized(); }));
    WindowPresentation presentation(window.get());
    presentation.set_fullscreen(true);
    EXPECT_TRUE(settles_at(QRect(0, 0, 1000, 800)));
    EXPECT_TRUE(window->isFullScreen());
    presentation.set_fullscreen(false);
    EXPECT_TRUE(run_until([&] { return window->isMaximized() && !window->isFullScreen(); }));
    EXPECT_EQ(window->normalGeometry(), QRect(100, 120, 640, 480));
}

TEST_F(WindowPresentationTest, LargerShareChoosesTheMonitor) {
    struct Case {
        const char* name;
        QRect window;
        QRect monitor;
    };
    const std::vector<Case> cases = {
        {"mostly right", QRect(700, 100, 640, 480), QRect(1000, 0, 920, 700)},
        {"mostly left", QRect(500, 100, 640, 480), QRect(0, 0, 1000, 800)},
        {"below the right monitor only", QRect(1200, 720, 300, 60), QRect(1000, 0, 920, 700)},
    };
    for (const Case& c : cases) {
        window->setGeometry(c.window);
        ASSERT_TRUE(settles_at(c.window)) << c.name << ": " << rectangles();
        WindowPresentation presentation(window.get());
        presentation.set_fullscreen(true);
        EXPECT_TRUE(settles_at(c.monitor)) << c.name << ": " << rectangles();
        presentation.set_fullscreen(false);
        EXPECT_TRUE(settles_at(c.window)) << c.name << ": " << rectangles();
    }
    EXPECT_EQ(WindowPresentation::monitor_for(QRect(0, 0, 10, 10), {}), QRect());
}

// Without a window manager Qt learns a window's state by reading its
// _NET_WM_STATE back, and under load it can read the fullscreen state of an
// entry already left. Such a state is reported here as it would come.
TEST_F(WindowPresentationTest, ALateFullscreenReportIsNotTakenForTheWindowsState) {
    const QRect shown(300, 200, 500, 400);
    window->setGeometry(shown);
    ASSERT_TRUE(settles_at(shown)) << rectangles();
    xcb_connection_t* c = x->get();
    using remote::media::testing::intern;
    const xcb_atom_t fullscreen = intern(c, "_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        intern(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &fullscreen);
    xcb_flush(c);
    ASSERT_TRUE(run_until([&] { return window->isFullScreen(); }));
    ASSERT_TRUE(settles_at(shown)) << rectangles();

    WindowPresentation presentation(window.get());
    presentation.set_fullscreen(true);
    EXPECT_TRUE(settles_at(QRect(0, 0, 1000, 800))) << rectangles();
    presentation.set_fullscreen(false);
    EXPECT_TRUE(settles_at(shown)) << rectangles();
    EXPECT_FALSE(window->windowState().testFlag(Qt::WindowFullScreen));
}

// The refresh rate of the window's monitor comes from RandR by the screen's
// name: the monitor on the server's output has its mode's rate, the one
// without an output reads as unknown (Qt itself would say 60 Hz).
TEST_F(WindowPresentationTest, RefreshRateOfTheWindowsMonitor) {
    const std::uint32_t left_rate = 75;
    struct Case {
        QRect window;
        const char* screen;
        std::uint32_t rate;
    };
    for (const Case& c :
         {Case{QRect(100, 120, 640, 480), "LEFT", left_rate}, Case{QRect(1200, 100, 400, 300), "RIGHT", 0}}) {
        window->setGeometry(c.window);
        ASSERT_TRUE(settles_at(c.window));
        ASSERT_TRUE(run_until([&] { return window->screen()->name() == c.screen; }))
            << window->screen()->name().toStdString();
        EXPECT_EQ(runner::window_refresh_rate(window.get()), c.rate) << c.screen;
    }
    EXPECT_EQ(runner::window_refresh_rate(nullptr), 0u);
}

TEST(WindowPresentationNoWindow, IsRefused) {
    try {
        WindowPresentation presentation(nullptr);
        FAIL() << "accepted a missing window";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Presentation requires an existing window");
    }
}

}  // namespace
