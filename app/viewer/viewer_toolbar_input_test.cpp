// test-labels: x11
// The viewer toolbar's panels with the real input collector of the runner on
// a private X display, driven by xdotool like a person: while input is armed
// the quality panel over the video takes the pointer for the app (the remote
// PC gets nothing of it and "1080p" changes the quality), the click after the
// hover that opened a panel keeps it open, and a sound button that comes under
// a still pointer (the window moved under it) opens nothing until the pointer
// moves over it. Opening the "시스템 동작" menu (a popup that takes the
// keyboard and pointer while open) leaves input armed, and once it closes the
// keyboard is the collector's again. Input resumed by a click on the picture
// takes the keys typed next, whatever toolbar control had the focus; resumed
// from the toolbar, keys stay here until the pointer is on the picture, and
// the status says so. A toolbar control clicked takes the keyboard focus.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/testing/viewer_fixture.hpp"
#include "app/viewer/audio_controls.hpp"
#include "app/viewer/quality_controls.hpp"
#include "app/viewer/viewer_toolbar_menu.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/viewer_input_adapter.hpp"

namespace app {
namespace {

using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;
using remote::media::testing::x11_sync;
using testing::ViewerSession;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr char kTest[] = "viewer_toolbar_input_test";
constexpr char kKeysAwaitPointer[] = "제어 중 · 포인터를 영상 위에 올려야 키 입력이 전달됩니다";

double number(const EncodableMap& map, const char* key) {
    const EncodableValue* value = field(map, key);
    if (value == nullptr) return 0;
    if (value->is<double>()) return value->get<double>();
    return static_cast<double>(value->long_value());
}

class ViewerToolbarInputTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(1600, 1000);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    static void TearDownTestSuite() { server.reset(); }

    static int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_on_display(server->display(), args);
    }
    static void moveTo(QPoint global) {
        ASSERT_EQ(xdotool({"mousemove", std::to_string(global.x()), std::to_string(global.y())}), 0);
    }
    static QPoint middle(QWidget* widget) { return widget->mapToGlobal(widget->rect().center()); }

    // The status of a keyboard grab another X client asks for.
    static int otherClientGrab() {
        xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* reply = xcb_grab_keyboard_reply(
            c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const int status = reply != nullptr ? reply->status : -1;
        std::free(reply);
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        x11_sync(c);
        xcb_disconnect(c);
        return status;
    }

    // Where the X server has the pointer and the top left corner of `window`
    // (Qt's geometry of a moved window runs ahead of the server's), and the
    // widget Qt finds at that pointer, for the failure messages.
    struct ServerView {
        QPoint pointer{-1, -1};
        QPoint origin{-1, -1};
    };
    static ServerView serverView(QWidget* window) {
        ServerView view;
        xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (auto* at = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            view.pointer = QPoint(at->root_x, at->root_y);
            std::free(at);
        }
        const auto id = static_cast<xcb_window_t>(window->winId());
        if (auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr)) {
            view.origin = QPoint(at->dst_x, at->dst_y);
            std::free(at);
        }
        xcb_disconnect(c);
        return view;
    }
    static std::string describe(QWidget* window) {
        const ServerView view = serverView(window);
        const QWidget* under = QApplication::widgetAt(view.pointer);
        return "server: pointer " + std::to_string(view.pointer.x()) + "," + std::to_string(view.pointer.y()) +
               ", window at " + std::to_string(view.origin.x()) + "," + std::to_string(view.origin.y()) +
               "; Qt: window at " + std::to_string(window->x()) + "," + std::to_string(window->y()) +
               ", widget at the pointer " + (under ? under->objectName().toStdString() : std::string("none")) +
               (under ? std::string(" (") + under->metaObject()->className() + ")" : std::string());
    }

    // Returns once the app has handled every X event that the requests it
    // sent so far caused: a property change of its own window, asked for on
    // its own connection, comes back after them.
    static bool handledAllXEvents(QWidget* window) {
        struct Marker final : QAbstractNativeEventFilter {
            xcb_window_t window = 0;
            xcb_atom_t atom = 0;
            bool seen = false;
            bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
                if (type != "xcb_generic_event_t") return false;
                const auto* event = static_cast<const xcb_generic_event_t*>(message);
                if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
                const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (change->window == window && change->atom == atom) seen = true;
                return false;
            }
        } marker;
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        constexpr char kName[] = "_TEST_EVENT_MARKER";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
        if (atom == nullptr) return false;
        marker.atom = atom->atom;
        std::free(atom);
        marker.window = static_cast<xcb_window_t>(window->winId());
        QCoreApplication::instance()->installNativeEventFilter(&marker);
        const std::uint32_t value = 1;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, marker.window, marker.atom, XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c);
        const bool seen = toolkit::testing::run_until([&] { return marker.seen; });
        QCoreApplication::instance()->removeNativeEventFilter(&marker);
        return seen;
    }
};

// A viewer session whose "viewport" and "armInput" reach the runner's input
// collector on the app's own window; "inputArmed" follows it.
struct Desk {
    ViewerSession app{Json{{"autoInput", true}}};
    std::vector<RcInputEvent> sent;
    std::unique_ptr<runner::ViewerInputAdapter> adapter;
    // The control generation the host grants; 0 while it grants none.
    std::uint64_t granted = 1;

    Desk() {
        app.status()["qualityAvailable"] = true;
        // The remembered quality (720p, 30 FPS) is the running one.
        app.status()["videoPreset"] = 720;
        app.status()["videoFps"] = 30;
        app.status()["audioAvailable"] = true;
        app.status()["audioGranted"] = true;
        // Heartbeats, which the keeper's own thread sends too, are not kept.
        adapter = std::make_unique<runner::ViewerInputAdapter>(
            app.runner().engine()->view(),
            [this](std::uint64_t, const RcInputEvent& e) {
                if (e.type != remote::kInputHeartbeat) sent.push_back(e);
            },
            [this] { return granted != 0 ? std::optional<std::uint64_t>(granted) : std::nullopt; });
        app.runner().handle(contract::lan::kChannel, contract::lan::method::kViewport,
                            [this](const EncodableValue& arguments, toolkit::MethodResult result) {
                                const auto& map = arguments.get<EncodableMap>();
                                adapter->input().set_image_rect(number(map, "left"), number(map, "top"),
                                                                number(map, "width"), number(map, "height"),
                                                                boolOr(map, "visible", false));
                                result.success();
                            });
        app.runner().handle(contract::lan::kChannel, contract::lan::method::kArmInput,
                            [this](const EncodableValue& arguments, toolkit::MethodResult result) {
                                const auto& map = arguments.get<EncodableMap>();
                                try {
                                    if (boolOr(map, "enabled", false)) {
                                        adapter->arm(static_cast<std::uint64_t>(integerOr(map, "generation", 0)));
                                    } else {
                                        adapter->input().release();
                                    }
                                    result.success();
                                } catch (const std::exception& e) {
                                    result.error("lan_media", e.what());
                                }
                            });
        app.runner().window()->move(0, 0);
        app.runner().window()->activateWindow();
        toolkit::testing::run_until([&] { return app.runner().window()->isActiveWindow(); });
    }

    // The runner's state of input in the next status.
    void poll() {
        app.status()["inputArmed"] = adapter->input().armed();
        app.status()["inputAwaitingPointer"] = adapter->keys_await_pointer();
        app.poll();
    }
    bool armed() { return adapter->input().armed(); }
    // Active with a square picture, which fills the area's height (the
    // panels lie over it), and input armed with the pointer on the toolbar
    // (one resting on the picture would count as seen there).
    bool armOverSquareVideo() {
        if (run_on_display(std::getenv("DISPLAY"), {"xdotool", "mousemove", "5", "5"}) != 0) return false;
        app.activate(1, true, testing::colourBlocks(1000, 1000));
        return toolkit::testing::run_until([&] {
            poll();
            return armed() && app.controller().inputArmed();
        });
    }
    std::size_t keyEvents() const {
        std::size_t count = 0;
        for (const RcInputEvent& e : sent) count += e.type == remote::kInputKey ? 1 : 0;
        return count;
    }
    std::size_t pointerEvents() const {
        std::size_t count = 0;
        for (const RcInputEvent& e : sent) count += e.type == 1 || e.type == 2 || e.type == 3 ? 1 : 0;
        return count;
    }
    ViewerToolbarMenu* qualityMenu() { return app.viewer()->quality()->menu(); }
};

TEST_F(ViewerToolbarInputTest, TheQualityPanelTakesThePointerWhileInputIsArmed) {
    struct Case {
        const char* name;
        bool fromTheVideo;  // the pointer was on the video before it went to the toolbar
    };
    for (const Case c : {Case{"from the video", true}, Case{"straight to the toolbar", false}}) {
        SCOPED_TRACE(c.name);
        Desk desk;
        ASSERT_TRUE(desk.armOverSquareVideo());
        QWidget* video = desk.app.viewer()->viewport()->box();
        if (c.fromTheVideo) {
            moveTo(middle(video));
            ASSERT_TRUE(toolkit::testing::run_until([&] { return desk.pointerEvents() > 0; }));
        } else {
            moveTo(middle(desk.app.find("stopLan")));
            toolkit::testing::run_until([&] { return desk.app.find("stopLan")->underMouse(); });
        }
        const std::size_t before = desk.pointerEvents();

        // Hover opens the panel; the click that follows keeps it open.
        auto* button = desk.app.find<QToolButton>("viewerQuality");
        int clicks = 0;
        QObject::connect(button, &QToolButton::clicked, [&] { ++clicks; });
        moveTo(middle(button));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return desk.qualityMenu()->isOpen(); }));
        ASSERT_EQ(xdotool({"click", "1"}), 0);
        ASSERT_TRUE(toolkit::testing::run_until([&] { return clicks == 1; }));
        EXPECT_TRUE(desk.qualityMenu()->isOpen()) << "the first click closed the panel";
        if (!desk.qualityMenu()->isOpen()) {
            ASSERT_EQ(xdotool({"click", "1"}), 0);
            ASSERT_TRUE(toolkit::testing::run_until([&] { return clicks == 2; }));
        }
        ASSERT_TRUE(desk.qualityMenu()->isOpen());

        // "1080p" lies over the video.
        auto* chip = desk.app.find<QPushButton>("resolution-1080");
        ASSERT_NE(chip, nullptr);
        ASSERT_TRUE(chip->isEnabled());
        ASSERT_TRUE(video->rect().contains(video->mapFromGlobal(middle(chip))));
        moveTo(middle(chip) + QPoint(-4, 0));
        moveTo(middle(chip));
        toolkit::testing::run_until([&] { return chip->underMouse(); });
        desk.app.screenshot(kTest, std::string("quality_panel_armed-") + (c.fromTheVideo ? "video" : "toolbar"));
        ASSERT_EQ(xdotool({"click", "1"}), 0);
        // The click ends either at the chip or, taken for the remote PC, as
        // a button event of the collector (or its re-arming).
        ASSERT_TRUE(toolkit::testing::run_until([&] {
            return !desk.app.runner().callsOf(contract::lan::method::kSetQuality).empty() ||
                   desk.pointerEvents() > before + 2 || (c.fromTheVideo && desk.armed());
        }));
        desk.app.settle();
        const auto changes = desk.app.argumentsOf(contract::lan::method::kSetQuality);
        EXPECT_EQ(changes.size(), 1u) << "the click on 1080p did not reach the panel";
        if (!changes.empty()) {
            EXPECT_EQ(integerOr(changes.back(), "preset", 0), 1080);
        }
        // Nothing of the pointer over the toolbar and the panel went to the
        // remote PC, and control was not lost.
        EXPECT_EQ(desk.pointerEvents(), before);
        EXPECT_TRUE(desk.app.controller().hasGrant(1));
    }
}

TEST_F(ViewerToolbarInputTest, OpeningTheSystemActionMenuKeepsInputArmed) {
    Desk desk;
    desk.app.status()["systemKeysAvailable"] = true;
    desk.app.status()["systemPermissions"] = 7;
    ASSERT_TRUE(desk.armOverSquareVideo());
    auto* button = desk.app.find<QToolButton>("systemActions");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    auto* menu = desk.app.find<QMenu>("systemActionsMenu");
    ASSERT_NE(menu, nullptr);
    // The menu runs its own event loop while open: it is looked at, once it
    // has the focus, and closed from within that loop.
    std::optional<bool> armedWhileOpen;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (armedWhileOpen || !menu->isVisible() || QGuiApplication::focusWindow() != menu->windowHandle()) return;
        armedWhileOpen = desk.armed();
        desk.app.screenshot(kTest, "system_actions_open");
        xdotool({"key", "Escape"});
    });
    watcher.start(10);
    moveTo(middle(button));
    ASSERT_EQ(xdotool({"click", "1"}), 0);
    ASSERT_TRUE(toolkit::testing::run_until([&] { return armedWhileOpen.has_value() && !menu->isVisible(); }));
    watcher.stop();
    EXPECT_TRUE(*armedWhileOpen) << "opening the menu paused input";
    // The focus events of the menu's ungrab have been handled.
    ASSERT_TRUE(handledAllXEvents(desk.app.runner().window()));
    desk.poll();
    EXPECT_TRUE(desk.armed()) << "closing the menu paused input";
    // Armed with the pointer never on the picture: keys stay here for now.
    EXPECT_EQ(desk.app.find<QLabel>("inputArmedStatus")->toolTip().toStdString(), kKeysAwaitPointer);
    // The keyboard is the collector's again: no other client can grab it,
    // and with the pointer on the video a key goes to the remote PC.
    EXPECT_EQ(otherClientGrab(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    const std::size_t moves = desk.pointerEvents();
    moveTo(middle(desk.app.viewer()->viewport()->box()));
    ASSERT_TRUE(toolkit::testing::run_until([&] { return desk.pointerEvents() > moves; }));
    const std::size_t keys = desk.keyEvents();
    ASSERT_EQ(xdotool({"key", "a"}), 0);
    EXPECT_TRUE(toolkit::testing::run_until([&] { return desk.keyEvents() >= keys + 2; }))
        << "a key after the menu closed did not reach the remote PC";
}

TEST_F(ViewerToolbarInputTest, AButtonThatComesUnderAStillPointerOpensNothing) {
    Desk desk;
    desk.app.activate();
    desk.poll();
    ASSERT_NE(desk.app.viewer()->quality()->audio(), nullptr);
    QToolButton* sound = desk.app.find<QToolButton>("viewerSound");
    ASSERT_NE(sound, nullptr);
    ViewerToolbarMenu* menu = nullptr;
    for (QWidget* parent = sound->parentWidget(); parent != nullptr && menu == nullptr;
         parent = parent->parentWidget()) {
        menu = dynamic_cast<ViewerToolbarMenu*>(parent);
    }
    ASSERT_NE(menu, nullptr);
    // The pointer rests above the window where the sound button will be once
    // the window moves up to it (as a window going fullscreen does).
    // Each step waits until the server has done it and the app has handled
    // what it caused, so that the window moves under a pointer that is
    // already still, whatever the app does as the pointer leaves it.
    QWidget* window = desk.app.runner().window();
    const QPoint target = middle(sound);
    window->move(0, 120);
    ASSERT_TRUE(toolkit::testing::run_until([&] {
        return middle(sound) == target + QPoint(0, 120) && serverView(window).origin == QPoint(0, 120);
    })) << describe(window);
    ASSERT_TRUE(handledAllXEvents(window));
    moveTo(target);
    // Twice: the second round trip also covers what the app asked of the
    // server while it handled the pointer leaving (the collector's ungrab).
    ASSERT_TRUE(handledAllXEvents(window));
    ASSERT_TRUE(handledAllXEvents(window));
    ASSERT_FALSE(sound->underMouse()) << describe(window);
    window->move(0, 0);
    ASSERT_TRUE(toolkit::testing::run_until([&] { return sound->underMouse(); })) << describe(window);
    desk.app.frames();
    desk.app.screenshot(kTest, "still_pointer_over_sound");
    EXPECT_FALSE(menu->isOpen()) << "the sound panel opened under a still pointer";
    // Moving over it opens it.
    ASSERT_EQ(xdotool({"mousemove_relative", "--", "2", "1"}), 0);
    EXPECT_TRUE(toolkit::testing::run_until([&] { return menu->isOpen(); }));
    desk.app.screenshot(kTest, "moved_over_sound");
}

// A toolbar button whose menu closed, the pointer gone to the video (where
// the armed collector takes it), looks as it did before it was touched.
TEST_F(ViewerToolbarInputTest, AButtonIsNoLongerShadedOnceItsMenuClosed) {
    struct Case {
        const char* button;
        const char* menu;
        bool choose;  // else Escape closes it
    };
    const Case cases[] = {
        {"viewerDisplay", "viewerDisplayMenu", true},
        {"viewerDisplay", "viewerDisplayMenu", false},
        {"viewerClipboard", "viewerClipboardMenu", false},
        {"systemActions", "systemActionsMenu", false},
    };
    Desk desk;
    desk.app.status()["clipboardGranted"] = true;
    desk.app.status()["systemKeysAvailable"] = true;
    desk.app.status()["systemPermissions"] = 7;
    ASSERT_TRUE(desk.armOverSquareVideo());
    QWidget* video = desk.app.viewer()->viewport()->box();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.choose ? " chosen" : " escape"));
        auto* button = desk.app.find<QToolButton>(QString::fromLatin1(c.button));
        auto* menu = desk.app.find<QMenu>(QString::fromLatin1(c.menu));
        ASSERT_NE(button, nullptr);
        ASSERT_NE(menu, nullptr);
        moveTo(middle(video));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return !button->underMouse(); }));
        // The click gives the button the keyboard focus, which it keeps once
        // the menu closed: the look to come back to is the focused one.
        button->setFocus(Qt::TabFocusReason);
        desk.app.frames();
        const QImage untouched = button->grab().toImage();
        // The menu runs its own event loop: it is closed from within.
        bool handled = false;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (handled || !menu->isVisible() || QGuiApplication::focusWindow() != menu->windowHandle()) return;
            handled = true;
            if (c.choose) {
                QAction* first = menu->actions().front();
                const QPoint item = menu->mapToGlobal(menu->actionGeometry(first).center());
                xdotool({"mousemove", std::to_string(item.x()), std::to_string(item.y())});
                xdotool({"click", "1"});
            } else {
                xdotool({"key", "Escape"});
            }
        });
        watcher.start(10);
        moveTo(middle(button));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return button->underMouse(); }));
        ASSERT_EQ(xdotool({"click", "1"}), 0);
        ASSERT_TRUE(toolkit::testing::run_until([&] { return handled && !menu->isVisible(); }));
        watcher.stop();
        ASSERT_TRUE(handledAllXEvents(desk.app.runner().window()));
        moveTo(middle(video));
        ASSERT_TRUE(handledAllXEvents(desk.app.runner().window()));
        ASSERT_TRUE(handledAllXEvents(desk.app.runner().window()));
        desk.app.frames();
        desk.app.screenshot(kTest, std::string("closed_menu-") + c.button + (c.choose ? "-chosen" : "-escape"));
        EXPECT_FALSE(button->underMouse()) << describe(desk.app.runner().window());
        EXPECT_FALSE(button->isDown());
        EXPECT_TRUE(button->grab().toImage() == untouched) << "the button is still shaded";
        if (c.choose) desk.app.settle();
    }
}

// In a narrow viewer the input status still shows: at least its first
// words, never squeezed away; every toolbar control stays inside the bar.
TEST_F(ViewerToolbarInputTest, TheInputStatusShowsInANarrowViewer) {
    Desk desk;
    desk.app.status()["systemKeysAvailable"] = true;
    desk.app.status()["systemPermissions"] = 7;
    desk.app.status()["clipboardGranted"] = true;
    desk.app.activate();
    desk.poll();
    QWidget* window = desk.app.runner().window();
    auto* status = desk.app.find<QLabel>("inputArmedStatus");
    ASSERT_NE(status, nullptr);
    for (const int width : {1279, 1100, 1024, 960}) {
        for (const bool armed : {true, false}) {
            SCOPED_TRACE(std::to_string(width) + (armed ? " armed" : " paused"));
            desk.app.status()["inputArmed"] = armed;
            desk.app.poll();
            window->resize(width, 720);
            desk.app.runner().engine()->view()->setGeometry(0, 0, width, 720);
            ASSERT_TRUE(toolkit::testing::run_until([&] { return desk.app.viewer()->width() == width; }))
                << desk.app.viewer()->width();
            desk.app.frames();
            desk.app.poll();  // the next status, as the app's poll brings it
            const QString shortest = armed ? QStringLiteral("제어 중") : QStringLiteral("입력 일시중지");
            EXPECT_GE(status->width(), status->fontMetrics().horizontalAdvance(shortest))
                << "status " << status->width() << " px";
            EXPECT_TRUE(status->text().startsWith(shortest)) << status->text().toStdString();
            QWidget* bar = status->parentWidget();
            for (QWidget* control : bar->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                if (!control->isVisible()) continue;
                EXPECT_LE(control->geometry().right(), bar->width()) << control->objectName().toStdString();
            }
            desk.app.screenshot(kTest, "narrow-" + std::to_string(width) + (armed ? "-armed" : "-paused"));
        }
    }
}

ViewerToolbarMenu* menuOf(QWidget* button) {
    for (QWidget* parent = button->parentWidget(); parent != nullptr; parent = parent->parentWidget()) {
        if (auto* menu = dynamic_cast<ViewerToolbarMenu*>(parent)) return menu;
    }
    return nullptr;
}

// A click on the sound button, as a person gives it (the pointer comes from
// elsewhere, which opens the panel on the way), mutes and does nothing else;
// muted, the panel says so instead of the volume.
TEST_F(ViewerToolbarInputTest, AClickOnTheSoundButtonOnlyMutes) {
    Desk desk;
    desk.app.activate();
    desk.poll();
    auto* sound = desk.app.find<QToolButton>("viewerSound");
    ASSERT_NE(sound, nullptr);
    ViewerToolbarMenu* menu = menuOf(sound);
    ASSERT_NE(menu, nullptr);
    moveTo(middle(desk.app.find("stopLan")));
    ASSERT_TRUE(toolkit::testing::run_until([&] { return desk.app.find("stopLan")->underMouse(); }));
    moveTo(middle(sound) + QPoint(-3, 0));
    moveTo(middle(sound));
    ASSERT_EQ(xdotool({"click", "1"}), 0);
    ASSERT_TRUE(toolkit::testing::run_until(
        [&] { return desk.app.runner().callsOf(contract::lan::method::kAudioEnabled).size() == 1; }));
    desk.app.status()["audioMuted"] = true;
    desk.poll();
    desk.app.frames();
    desk.app.screenshot(kTest, "sound_clicked");
    EXPECT_FALSE(menu->isOpen()) << "the click left the volume panel open";
    EXPECT_EQ(boolOr(desk.app.argumentsOf(contract::lan::method::kAudioEnabled).front(), "enabled", true), false);
    // Over the button again: the panel opens and says it is muted.
    moveTo(middle(desk.app.find("stopLan")));
    ASSERT_TRUE(toolkit::testing::run_until([&] { return !sound->underMouse(); }));
    moveTo(middle(sound) + QPoint(-3, 0));
    moveTo(middle(sound));
    ASSERT_TRUE(toolkit::testing::run_until([&] { return menu->isOpen(); }));
    EXPECT_EQ(desk.app.find<QLabel>("viewerVolumeValue")->text().toStdString(), "음소거");
    desk.app.screenshot(kTest, "sound_panel_muted");
}

// Escape closes an open toolbar panel, whichever opened it, with input
// paused (while it is armed the keyboard is the remote PC's).
TEST_F(ViewerToolbarInputTest, EscapeClosesAToolbarPanel) {
    Desk desk;
    desk.app.activate(1, false);
    desk.poll();
    for (const char* name : {"viewerQuality", "viewerSound"}) {
        SCOPED_TRACE(name);
        auto* button = desk.app.find<QToolButton>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr);
        ViewerToolbarMenu* menu = menuOf(button);
        ASSERT_NE(menu, nullptr);
        moveTo(middle(desk.app.find("stopLan")));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return !button->underMouse(); }));
        moveTo(middle(button) + QPoint(-3, 0));
        moveTo(middle(button));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return menu->isOpen(); }));
        // Into the panel, where the pointer keeps it open.
        moveTo(menu->panel()->mapToGlobal(menu->panel()->rect().center()));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return menu->overPanel(); }));
        ASSERT_EQ(xdotool({"key", "Escape"}), 0);
        EXPECT_TRUE(toolkit::testing::run_until([&] { return !menu->isOpen(); })) << "Escape left the panel open";
    }
}

// Input paused with the toolbar's button and resumed by a click on the
// picture: the keys typed right after the click, the pointer still, reach
// the remote PC, and a Space among them acts on no toolbar control (here the
// full-screen button, which had the focus). Resumed with the toolbar's
// button, the pointer still on it, the keys stay here, and the status says
// why from the moment input is armed, whole in the toolbar of the default
// 1280-wide window (which the video keeps its place under); once the pointer
// is on the picture they go.
TEST_F(ViewerToolbarInputTest, KeysTypedAfterResumingReachTheRemotePc) {
    struct Case {
        const char* name;
        bool byPicture;
    };
    for (const Case c : {Case{"a click on the picture", true}, Case{"the toolbar's button", false}}) {
        SCOPED_TRACE(c.name);
        Desk desk;
        // Every control a granted session shows.
        desk.app.status()["systemKeysAvailable"] = true;
        desk.app.status()["systemPermissions"] = 7;
        desk.app.status()["clipboardGranted"] = true;
        ASSERT_TRUE(desk.armOverSquareVideo());
        QWidget* window = desk.app.runner().window();
        ASSERT_EQ(window->width(), 1280);
        QWidget* video = desk.app.viewer()->viewport()->box();
        auto* status = desk.app.find<QLabel>("inputArmedStatus");
        auto* whole = desk.app.find<QLabel>("inputArmedStatusWhole");
        auto* pause = desk.app.find<QPushButton>("armInput");
        auto* fullscreen = desk.app.find<QToolButton>("toggleFullscreen");
        fullscreen->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(fullscreen->hasFocus());

        moveTo(middle(pause));
        ASSERT_EQ(xdotool({"click", "1"}), 0);
        ASSERT_TRUE(toolkit::testing::run_until([&] {
            desk.poll();
            return !desk.armed() && status->toolTip().startsWith(QStringLiteral("입력 일시중지"));
        })) << status->toolTip().toStdString();
        const QRect videoBefore(video->mapTo(window, QPoint(0, 0)), video->size());
        if (c.byPicture) {
            fullscreen->setFocus(Qt::TabFocusReason);
            moveTo(middle(video));
            ASSERT_EQ(xdotool({"click", "1"}), 0);
        } else {
            ASSERT_EQ(xdotool({"click", "1"}), 0);
        }
        ASSERT_TRUE(toolkit::testing::run_until([&] {
            desk.poll();
            return desk.armed() && desk.app.controller().inputArmed();
        }));
        // Said before a key is typed.
        EXPECT_EQ(status->toolTip().toStdString(), c.byPicture ? "제어 중" : kKeysAwaitPointer);
        desk.app.frames();
        if (!c.byPicture) {
            desk.app.screenshot(kTest, "keys_await_pointer-armed");
            // Whole in the toolbar, every line of it inside the status's room.
            EXPECT_EQ(QString(status->text()).replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString(),
                      kKeysAwaitPointer);
            const QStringList lines = status->text().split(QLatin1Char('\n'));
            for (const QString& line : lines) {
                EXPECT_LE(status->fontMetrics().horizontalAdvance(line), status->width()) << line.toStdString();
            }
            EXPECT_LE(static_cast<int>(lines.size()) * status->fontMetrics().lineSpacing(), status->height());
            EXPECT_FALSE(whole->isVisible()) << "repeated over the video";
            // The video did not move: input stays armed.
            EXPECT_EQ(QRect(video->mapTo(window, QPoint(0, 0)), video->size()), videoBefore);
            desk.poll();
            EXPECT_TRUE(desk.armed());
        }
        const std::size_t keys = desk.keyEvents();
        const std::size_t arms = desk.app.armedGenerations().size();
        // From the toolbar the focus is on the button clicked, where a
        // Space pauses: no Space there.
        ASSERT_EQ(xdotool(c.byPicture ? std::vector<std::string>{"key", "a", "space", "b"}
                                      : std::vector<std::string>{"key", "a", "b"}),
                  0);
        ASSERT_TRUE(handledAllXEvents(window));
        desk.poll();
        desk.app.settle();
        EXPECT_TRUE(desk.app.runner().callsOf(contract::lan::method::kSetFullscreen).empty())
            << "a Space switched full screen";
        EXPECT_EQ(desk.app.armedGenerations().size(), arms);
        if (c.byPicture) {
            EXPECT_EQ(desk.keyEvents(), keys + 6) << "the keys typed after the click stayed here";
            EXPECT_EQ(status->toolTip().toStdString(), "제어 중");
            EXPECT_TRUE(desk.armed());
            continue;
        }
        EXPECT_EQ(desk.keyEvents(), keys);
        EXPECT_EQ(status->toolTip().toStdString(), kKeysAwaitPointer);
        desk.app.screenshot(kTest, "keys_await_pointer");
        moveTo(middle(video));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return desk.pointerEvents() > 0; }));
        ASSERT_EQ(xdotool({"key", "a"}), 0);
        ASSERT_TRUE(handledAllXEvents(window));
        EXPECT_EQ(desk.keyEvents(), keys + 2);
        desk.poll();
        EXPECT_EQ(status->toolTip().toStdString(), "제어 중");
    }
}

// A toolbar control clicked with the mouse has the keyboard focus after the
// click, as the person expects of a Space that follows; icon buttons as
// text buttons.
TEST_F(ViewerToolbarInputTest, AClickedToolbarControlHasTheKeyboardFocus) {
    Desk desk;
    desk.app.activate(1, false);
    desk.poll();
    for (const char* name : {"viewerSound", "viewerQuality", "toggleFullscreen", "stopLan"}) {
        SCOPED_TRACE(name);
        auto* control = desk.app.find<QAbstractButton>(QString::fromLatin1(name));
        ASSERT_NE(control, nullptr);
        if (!control->isEnabled()) continue;
        desk.app.find("requestControl")->setFocus(Qt::TabFocusReason);
        moveTo(middle(control));
        ASSERT_EQ(xdotool({"click", "1"}), 0);
        ASSERT_TRUE(handledAllXEvents(desk.app.runner().window()));
        desk.app.settle();
        EXPECT_TRUE(control->hasFocus())
            << "focus on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString()).toStdString();
    }
}

std::string focusName() {
    const QWidget* focus = QApplication::focusWidget();
    return focus != nullptr ? focus->objectName().toStdString() : std::string("nothing");
}

// Control taken back and granted again, as a person went through it: the
// host's Ctrl+Alt+Shift+F10 with input armed, or with input paused by its
// button first; then "제어 요청" clicked and a new generation granted. After
// that, as in a fresh session, a click on the full-screen button leaves it
// the keyboard focus and a Space leaves full screen again, round after
// round and with the focus brought there by Tab; a click on the sound
// button gives it the focus. The request's button, disabled by its command
// and hidden by the grant, holds no claim on the focus.
TEST_F(ViewerToolbarInputTest, TheToolbarKeepsTheFocusRightAfterControlWasTakenBackAndGrantedAgain) {
    using contract::lan::method::kAudioEnabled;
    using contract::lan::method::kRequestControl;
    using contract::lan::method::kSetFullscreen;
    struct Case {
        const char* name;
        bool pausedFirst;
    };
    for (const Case c : {Case{"taken back by the host's hotkey", false}, Case{"paused, then taken back", true}}) {
        SCOPED_TRACE(c.name);
        Desk desk;
        desk.app.runner().handle(contract::lan::kChannel, kSetFullscreen,
                                 [&desk](const EncodableValue& arguments, toolkit::MethodResult result) {
                                     desk.app.status()["fullscreen"] =
                                         boolOr(arguments.get<EncodableMap>(), "enabled", false);
                                     result.success();
                                 });
        desk.app.runner().handle(contract::lan::kChannel, kRequestControl,
                                 [&desk](const EncodableValue&, toolkit::MethodResult result) {
                                     desk.app.status()["controlPhase"] = "requested";
                                     desk.app.status()["canRequestControl"] = false;
                                     result.success();
                                 });
        ASSERT_TRUE(desk.armOverSquareVideo());
        QWidget* window = desk.app.runner().window();
        if (c.pausedFirst) {
            moveTo(middle(desk.app.find("armInput")));
            ASSERT_EQ(xdotool({"click", "1"}), 0);
            ASSERT_TRUE(toolkit::testing::run_until([&] {
                desk.poll();
                return !desk.armed() && !desk.app.controller().inputArmed();
            }));
            ASSERT_TRUE(desk.app.find("armInput")->hasFocus()) << "focus on " << focusName();
        }
        // The host takes control back.
        desk.granted = 0;
        desk.adapter->input().release();
        desk.app.status()["controlGranted"] = false;
        desk.app.status()["controlPhase"] = "off";
        desk.app.status()["canRequestControl"] = true;
        desk.poll();
        // "입력 재개" went with the focus: it is on no other control, where a
        // Space would act on what nobody chose.
        EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr) << "focus on " << focusName();
        auto* request = desk.app.find<QPushButton>("requestControl");
        ASSERT_TRUE(request->isVisible());
        ASSERT_TRUE(request->isEnabled());
        moveTo(middle(request));
        ASSERT_EQ(xdotool({"click", "1"}), 0);
        ASSERT_TRUE(
            toolkit::testing::run_until([&] { return desk.app.runner().callsOf(kRequestControl).size() == 1; }));
        desk.app.settle();
        // The host grants it again, and input is armed for the new grant.
        desk.granted = 2;
        desk.app.status()["controlGeneration"] = 2;
        desk.app.status()["controlGranted"] = true;
        desk.app.status()["controlPhase"] = "enabled";
        ASSERT_TRUE(toolkit::testing::run_until([&] {
            desk.poll();
            return desk.armed() && desk.app.controller().inputArmed();
        }));
        ASSERT_FALSE(request->isVisible());

        auto* fullscreen = desk.app.find<QToolButton>("toggleFullscreen");
        ViewerToolbarMenu* quality = desk.qualityMenu();
        // A Space now leaves full screen, and it is the only thing it does.
        const auto spaceLeavesFullscreen = [&](const std::string& shot) {
            const std::size_t before = desk.app.runner().callsOf(kSetFullscreen).size();
            ASSERT_EQ(xdotool({"key", "space"}), 0);
            ASSERT_TRUE(handledAllXEvents(window));
            desk.app.settle();
            desk.app.frames();
            desk.app.screenshot(kTest, shot);
            const auto calls = desk.app.argumentsOf(kSetFullscreen);
            EXPECT_EQ(calls.size(), before + 1) << "Space did not leave full screen; focus on " << focusName();
            if (calls.size() == before + 1) {
                EXPECT_FALSE(boolOr(calls.back(), "enabled", true));
            }
            EXPECT_FALSE(quality->isOpen()) << "Space opened the quality panel";
            EXPECT_TRUE(fullscreen->hasFocus()) << "focus on " << focusName();
            // A failed round does not carry over into the next.
            if (quality->isOpen()) quality->close();
            desk.app.status()["fullscreen"] = false;
            desk.poll();
        };
        for (const int round : {1, 2, 3}) {
            SCOPED_TRACE("click, round " + std::to_string(round));
            moveTo(middle(fullscreen));
            const std::size_t before = desk.app.runner().callsOf(kSetFullscreen).size();
            ASSERT_EQ(xdotool({"click", "1"}), 0);
            ASSERT_TRUE(toolkit::testing::run_until(
                [&] { return desk.app.runner().callsOf(kSetFullscreen).size() == before + 1; }));
            desk.app.settle();
            EXPECT_TRUE(boolOr(desk.app.argumentsOf(kSetFullscreen).back(), "enabled", false));
            EXPECT_TRUE(fullscreen->hasFocus()) << "the click left the focus on " << focusName();
            desk.app.frames();
            desk.app.screenshot(kTest, std::string("regranted-") + (c.pausedFirst ? "paused" : "hotkey") +
                                           "-fullscreen_clicked-" + std::to_string(round));
            spaceLeavesFullscreen(std::string("regranted-") + (c.pausedFirst ? "paused" : "hotkey") + "-space-" +
                                  std::to_string(round));
        }
        {
            SCOPED_TRACE("Tab");
            desk.app.viewer()->setFocus(Qt::OtherFocusReason);
            for (int tabs = 0; tabs < 30 && !fullscreen->hasFocus(); ++tabs) {
                ASSERT_EQ(xdotool({"key", "Tab"}), 0);
                ASSERT_TRUE(handledAllXEvents(window));
            }
            ASSERT_TRUE(fullscreen->hasFocus()) << "focus on " << focusName();
            const std::size_t before = desk.app.runner().callsOf(kSetFullscreen).size();
            ASSERT_EQ(xdotool({"key", "space"}), 0);
            ASSERT_TRUE(handledAllXEvents(window));
            desk.app.settle();
            ASSERT_EQ(desk.app.runner().callsOf(kSetFullscreen).size(), before + 1);
            EXPECT_TRUE(fullscreen->hasFocus()) << "focus on " << focusName();
            spaceLeavesFullscreen(std::string("regranted-") + (c.pausedFirst ? "paused" : "hotkey") + "-tab");
        }
        {
            SCOPED_TRACE("sound");
            auto* sound = desk.app.find<QToolButton>("viewerSound");
            ASSERT_NE(sound, nullptr);
            moveTo(middle(sound));
            ASSERT_EQ(xdotool({"click", "1"}), 0);
            ASSERT_TRUE(
                toolkit::testing::run_until([&] { return desk.app.runner().callsOf(kAudioEnabled).size() == 1; }));
            desk.app.settle();
            EXPECT_TRUE(sound->hasFocus()) << "focus on " << focusName();
        }
    }
}

}  // namespace
}  // namespace app
