// test-labels: x11
// The main window under a real window manager (openbox) on a private X
// server as small as a 1280×720 desktop: the window opens as large as the
// screen allows with its frame (title bar and borders) wholly on the screen,
// so that it can be moved and closed by that frame; asked to be smaller than
// the pages of the app fit, it stays at its minimum, still on the screen.
#include "runner/ui_window.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using remote::media::testing::PrivateWindowManager;
using remote::media::testing::PrivateXServer;
using toolkit::testing::run_until;

class QuietBridge : public runner::WindowBridge {
public:
    void close(std::function<void()> closed) override { closed(); }
};

// The window's frame on the root as the X server and the window manager
// tell it: the client's place with _NET_FRAME_EXTENTS around it; none while
// the window manager has not framed the window yet.
std::optional<QRect> frame_on_root(const std::string& display, xcb_window_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::optional<QRect> out;
    auto* extents =
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, window, remote::media::testing::intern(c, "_NET_FRAME_EXTENTS"),
                                                XCB_ATOM_CARDINAL, 0, 4),
                               nullptr);
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (extents != nullptr && xcb_get_property_value_length(extents) == 16 && geometry != nullptr && at != nullptr) {
        const auto* e = static_cast<const std::uint32_t*>(xcb_get_property_value(extents));  // left, right, top, bottom
        out = QRect(at->dst_x - static_cast<int>(e[0]), at->dst_y - static_cast<int>(e[2]),
                    geometry->width + static_cast<int>(e[0] + e[1]), geometry->height + static_cast<int>(e[2] + e[3]));
    }
    std::free(extents);
    std::free(geometry);
    std::free(at);
    xcb_disconnect(c);
    return out;
}

TEST(UiWindowTest, TheWholeWindowFrameIncludedOpensOnASmallScreen) {
    PrivateXServer server(1280, 720);
    PrivateWindowManager openbox(server.display());
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    toolkit::testing::application();
    const QRect screen(0, 0, 1280, 720);
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), screen);

    test_support::TempFolder temp;
    fs::create_directory(temp.path() / "data");
    fs::copy_file(TOOLKIT_TEST_APP, temp.path() / "data" / "app.so");
    bool destroyed = false;
    runner::UiWindow::Options options;
    options.bridge = [](toolkit::PluginRegistrar&, QWidget*, QWidget*) { return std::make_unique<QuietBridge>(); };
    options.on_destroyed = [&] { destroyed = true; };
    runner::UiWindow window(toolkit::Project{temp.path() / "data", {}}, options);
    ASSERT_TRUE(window.create());
    const auto id = static_cast<xcb_window_t>(window.winId());

    // Framed by openbox and wholly on the screen, as Qt sees it and as the
    // X server does; as large as the screen lets it be.
    std::optional<QRect> frame;
    EXPECT_TRUE(run_until([&] {
        frame = frame_on_root(server.display(), id);
        return window.isVisible() && frame && screen.contains(*frame) && screen.contains(window.frameGeometry());
    })) << "frame "
        << (frame ? frame->y() : -1) << ", Qt's frame " << window.frameGeometry().y() << ", visible "
        << window.isVisible();
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->height(), window.height()) << "no title bar";
    EXPECT_EQ(frame->size(), screen.size());
    EXPECT_EQ(window.frameGeometry(), *frame);

    // Sizes a person (or another program) asks for, through the window
    // manager: none below the minimum is given.
    for (const QSize asked : {QSize(900, 500), QSize(400, 560), QSize(1000, 300)}) {
        SCOPED_TRACE(std::to_string(asked.width()) + "x" + std::to_string(asked.height()));
        ASSERT_EQ(remote::media::testing::run_on_display(
                      server.display(), {"xdotool", "windowsize", std::to_string(id), std::to_string(asked.width()),
                                         std::to_string(asked.height())}),
                  0);
        const QSize expected = asked.expandedTo(runner::UiWindow::kMinimumSize).boundedTo(frame->size());
        EXPECT_TRUE(run_until([&] {
            const auto now = frame_on_root(server.display(), id);
            return window.width() == expected.width() && now && screen.contains(*now);
        })) << window.width()
            << "x" << window.height();
        EXPECT_GE(window.width(), 960);
        EXPECT_GE(window.height(), 600);
    }

    window.request_quit();
    window.close();
    ASSERT_TRUE(run_until([&] { return destroyed; }));
}

}  // namespace
