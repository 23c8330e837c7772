// test-labels: x11
// Full screen under a window manager: openbox on a 1280×720 display of the
// test's own frames the main window, takes its requests for the fullscreen
// state and answers them when it gets to them. The test holds openbox's
// answers back (it stops the process) to give them the order a loaded
// machine can give them, and checks where everything ends: in the state last
// asked for, framed again at exactly the old place after leaving.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/media/x11_desktop.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/window_presentation.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::intern;
using remote::media::testing::PrivateWindowManager;
using remote::media::testing::PrivateXServer;
using runner::WindowPresentation;
using toolkit::testing::run_until;

const QRect kScreen(0, 0, 1280, 720);
const QRect kShown(100, 120, 640, 480);

class WindowPresentationUnderAWindowManager : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> xserver;
    static inline std::unique_ptr<PrivateWindowManager> wm;
    static inline std::unique_ptr<remote::media::X11Connection> x;

    static void SetUpTestSuite() {
        xserver = std::make_unique<PrivateXServer>(kScreen.width(), kScreen.height());
        wm = std::make_unique<PrivateWindowManager>(xserver->display());
        x = std::make_unique<remote::media::X11Connection>(xserver->display());
        setenv("DISPLAY", xserver->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        toolkit::testing::application();
    }
    static void TearDownTestSuite() {
        x.reset();
        wm.reset();
        xserver.reset();
    }

    void SetUp() override {
        window = std::make_unique<QWidget>();
        window->setGeometry(kShown);
        window->show();
        ASSERT_TRUE(run_until([&] { return framed() && client_rect() == kShown; })) << describe();
    }
    void TearDown() override {
        wm->resume();
        window.reset();
        toolkit::testing::drain_events();
    }

    xcb_window_t id() const { return static_cast<xcb_window_t>(window->winId()); }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name, xcb_atom_t type) const {
        xcb_connection_t* c = x->get();
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, intern(c, name), type, 0, 64), nullptr);
        std::vector<std::uint32_t> values;
        if (reply != nullptr && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    // Whether openbox holds the window in its fullscreen state.
    bool wm_fullscreen() const {
        const xcb_atom_t fullscreen = intern(x->get(), "_NET_WM_STATE_FULLSCREEN");
        for (const std::uint32_t atom : cardinals(id(), "_NET_WM_STATE", XCB_ATOM_ATOM))
            if (atom == fullscreen) return true;
        return false;
    }
    // Whether openbox holds the window maximised both ways.
    bool wm_maximised() const {
        xcb_connection_t* c = x->get();
        const xcb_atom_t horizontal = intern(c, "_NET_WM_STATE_MAXIMIZED_HORZ");
        const xcb_atom_t vertical = intern(c, "_NET_WM_STATE_MAXIMIZED_VERT");
        int found = 0;
        for (const std::uint32_t atom : cardinals(id(), "_NET_WM_STATE", XCB_ATOM_ATOM))
            found += atom == horizontal || atom == vertical ? 1 : 0;
        return found == 2;
    }
    // Whether openbox draws its frame (title and border) around the window.
    bool framed() const {
        const auto extents = cardinals(id(), "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
        return extents.size() == 4 && extents[2] > 0;
    }
    // The window's own rectangle on the screen, as the X server has it.
    QRect client_rect() const {
        xcb_connection_t* c = x->get();
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id()), nullptr);
        auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id(), x->root(), 0, 0), nullptr);
        QRect rect;
        if (geometry != nullptr && at != nullptr) rect = QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
        std::free(geometry);
        std::free(at);
        return rect;
    }
    std::string describe() const {
        const QRect r = client_rect();
        xcb_connection_t* c = x->get();
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, id()), nullptr);
        const bool in_frame = tree != nullptr && tree->parent != tree->root;
        std::free(tree);
        std::string extents;
        for (const std::uint32_t e : cardinals(id(), "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL))
            extents += std::to_string(e) + " ";
        return std::string(in_frame ? "in a frame (" : "not in a frame (") + extents + "), openbox " +
               (wm_fullscreen() ? "fullscreen" : "windowed") + ", " + (framed() ? "framed" : "frameless") + ", at " +
               std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height()) + ", Qt " + (window->isFullScreen() ? "fullscreen" : "windowed");
    }

    // Returns once openbox has answered everything the program and the test
    // asked before.
    static void wm_answered() {
        // What the program asked has reached the X server, and with it
        // openbox's queue, before openbox is asked.
        if (auto* qt = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
            remote::media::testing::x11_sync(qt->connection());
        ASSERT_TRUE(wm->answered()) << "openbox did not answer";
    }

    // Lets openbox answer what it was asked meanwhile and the program take
    // its answers, until nothing is left on the way; true when `settled`
    // then holds.
    bool ends(const std::function<bool()>& settled) {
        wm->resume();
        for (int round = 0; round < 3; ++round) {
            wm_answered();
            toolkit::testing::drain_events();
        }
        return run_until(settled);
    }

    bool windowed_as_shown(const WindowPresentation& presentation) const {
        return !presentation.is_fullscreen() && !wm_fullscreen() && framed() && client_rect() == kShown &&
               !window->isFullScreen();
    }
    bool fullscreen(const WindowPresentation& presentation) const {
        return presentation.is_fullscreen() && wm_fullscreen() && !framed() && client_rect() == kScreen;
    }

    std::unique_ptr<QWidget> window;
};

TEST_F(WindowPresentationUnderAWindowManager, EntersAndLeavesAsOpenboxAnswers) {
    WindowPresentation presentation(window.get());
    for (int round = 0; round < 3; ++round) {
        presentation.set_fullscreen(true);
        EXPECT_TRUE(ends([&] { return fullscreen(presentation); })) << round << ": " << describe();
        presentation.set_fullscreen(false);
        EXPECT_TRUE(ends([&] { return windowed_as_shown(presentation); })) << round << ": " << describe();
    }
}

// The requests made while openbox does not answer yet, and the state the
// last of them asked for.
TEST_F(WindowPresentationUnderAWindowManager, TheLastRequestHoldsHoweverLateOpenboxAnswers) {
    struct Case {
        const char* name;
        bool fullscreen_before;      // entered, and answered, before openbox stops
        std::vector<bool> requests;  // made while openbox is stopped
    };
    const std::vector<Case> cases = {
        {"left late", true, {false}},
        {"entered and left late", false, {true, false}},
        {"left and entered again late", true, {false, true}},
        {"entered late", false, {true}},
        {"entered, left and entered again late", false, {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowPresentation presentation(window.get());
        if (c.fullscreen_before) {
            presentation.set_fullscreen(true);
            ASSERT_TRUE(ends([&] { return fullscreen(presentation); })) << describe();
        }
        wm->pause();
        for (const bool request : c.requests) {
            presentation.set_fullscreen(request);
            toolkit::testing::drain_events();
        }
        if (c.requests.back()) {
            EXPECT_TRUE(ends([&] { return fullscreen(presentation); })) << describe();
            presentation.set_fullscreen(false);
        }
        EXPECT_TRUE(ends([&] { return windowed_as_shown(presentation); })) << describe();
    }
}

// A maximised window comes back maximised, and un-maximised it takes the
// place it had before it was maximised.
TEST_F(WindowPresentationUnderAWindowManager, AMaximisedWindowComesBackMaximised) {
    window->showMaximized();
    ASSERT_TRUE(run_until([&] { return wm_maximised() && framed() && window->isMaximized(); })) << describe();
    WindowPresentation presentation(window.get());
    presentation.set_fullscreen(true);
    EXPECT_TRUE(ends([&] { return fullscreen(presentation); })) << describe();
    presentation.set_fullscreen(false);
    EXPECT_TRUE(ends([&] {
        return !presentation.is_fullscreen() && !wm_fullscreen() && wm_maximised() && framed() && window->isMaximized();
    })) << describe();
    window->showNormal();
    EXPECT_TRUE(ends([&] { return windowed_as_shown(presentation) && !wm_maximised(); })) << describe();
}

}  // namespace
