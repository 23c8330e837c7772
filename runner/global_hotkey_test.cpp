// test-labels: x11
// The suite runs on a Xephyr display nested in an Xvfb display: xdotool on the
// nested display presses keys through XTEST, on the outer one it types into
// Xephyr's window, which reaches the nested display from its own keyboard
// device, as a person's keyboard does.
#include "runner/global_hotkey.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QThread>
#include <QWidget>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::NestedXServer;
using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;
using remote::media::testing::x11_sync;

constexpr std::uint8_t kF10 = 76;  // Xvfb's default keymap, which Xephyr takes over

// Counts the presses of F10 that reach the root-window grab, repeats included.
class PressCounter : public QAbstractNativeEventFilter {
public:
    int presses = 0;
    bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS &&
            reinterpret_cast<const xcb_key_press_event_t*>(event)->detail == kF10) {
            ++presses;
        }
        return false;
    }
};

// Every press and release of F10 this process reads from the server, with
// the window it is reported on; installed after the hotkey's filter, so it
// is asked first.
class KeyLog : public QAbstractNativeEventFilter {
public:
    explicit KeyLog(xcb_window_t root) : root_(root) { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~KeyLog() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t response = event->response_type & 0x7F;
        if (response != XCB_KEY_PRESS && response != XCB_KEY_RELEASE) return false;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        if (key->detail != kF10) return false;
        ++(response == XCB_KEY_PRESS ? presses : releases);
        up = response == XCB_KEY_RELEASE;
        out_ << (response == XCB_KEY_PRESS ? "press" : "release") << " on "
             << (key->event == root_ ? std::string("root") : std::to_string(key->event)) << " at " << key->time << "; ";
        return false;
    }
    std::string text() const { return out_.str(); }
    int presses = 0;
    int releases = 0;
    bool up = true;  // the last event read was a release

private:
    xcb_window_t root_;
    std::ostringstream out_;
};

// A top-level window of this process, as ombrix's main window or its
// connected bar: it counts the key events of F10 that Qt hands it.
class QtWindow : public QWidget {
public:
    QtWindow() {
        setFocusPolicy(Qt::StrongFocus);
        resize(200, 120);
    }
    int f10_events = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override { count(e); }
    void keyReleaseEvent(QKeyEvent* e) override { count(e); }

private:
    void count(QKeyEvent* e) {
        if (e->nativeScanCode() == kF10) ++f10_events;
        e->accept();
    }
};

// Another X client that may hold the combination itself, or have a window
// that takes the keyboard focus.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~OtherClient() { xcb_disconnect(c_); }
    bool grab(std::uint16_t extra_modifiers) {
        const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | extra_modifiers;
        xcb_generic_error_t* error = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 1, root_, mods, kF10, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return error == nullptr;
    }
    void ungrab_all() {
        xcb_ungrab_key(c_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
        x11_sync(c_);
    }
    // A mapped window that reads the keyboard, as any program's window does.
    xcb_window_t window() {
        if (window_ == 0) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
            window_ = xcb_generate_id(c_);
            const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                                     XCB_EVENT_MASK_FOCUS_CHANGE};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 300, 200, 200, 120, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                              values);
            xcb_map_window(c_, window_);
            x11_sync(c_);
        }
        return window_;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

class GlobalHotkeyTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> outer;
    static inline std::unique_ptr<NestedXServer> server;

    static void SetUpTestSuite() {
        outer = std::make_unique<PrivateXServer>(800, 600);
        server = std::make_unique<NestedXServer>(outer->display(), 640, 480);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
        // Fast autorepeat, so a held key repeats many times at once. Only the
        // nested server repeats, as a desktop's server does for its keyboard:
        // repeats of the outer one reach it as releases and presses of their own.
        ASSERT_EQ(run_on_display(server->display(), {"xset", "r", "rate", "30", "60"}), 0);
        ASSERT_EQ(run_on_display(outer->display(), {"xset", "r", "off"}), 0);
    }
    static void TearDownTestSuite() {
        server.reset();
        outer.reset();
    }

    // xdotool through XTEST on the nested display, or typed into Xephyr's
    // window on the outer one (`keyboard`).
    static int xdotool(std::vector<std::string> args, bool keyboard = false) {
        args.insert(args.begin(), "xdotool");
        return run_on_display(keyboard ? outer->display() : server->display(), args);
    }
    static xcb_window_t root() {
        xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
        const xcb_window_t out = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_disconnect(c);
        return out;
    }
    // Gives the keyboard focus to `window` (0: to PointerRoot, with the
    // pointer over the root window) and waits until the server has it so.
    static void focus(xcb_window_t window) {
        xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
        if (window == 0) {
            xcb_warp_pointer(c, XCB_NONE, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 0, 0, 630, 470);
        }
        const xcb_window_t to = window == 0 ? xcb_window_t(XCB_INPUT_FOCUS_POINTER_ROOT) : window;
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, to, XCB_CURRENT_TIME);
        auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        EXPECT_TRUE(reply != nullptr && reply->focus == to);
        std::free(reply);
        xcb_disconnect(c);
        toolkit::testing::drain_events();
    }
    // Shows a window of this process and gives it the keyboard focus.
    static void show_focused(QtWindow& window) {
        window.show();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return window.isVisible(); }));
        focus(xcb_window_t(window.winId()));
        ASSERT_TRUE(toolkit::testing::run_until([&] { return window.isActiveWindow(); }));
    }
};

// Whatever window has the keyboard focus, one of this process (as ombrix's
// main window or its connected bar), another program's or none, every press
// fires: five in a row, through XTEST and from the keyboard. The key events
// go to the grab alone, none to the focused window of this process.
TEST_F(GlobalHotkeyTest, EveryPressFiresWhateverWindowHasTheFocus) {
    int fired = 0;
    runner::GlobalHotkey hotkey([&] { ++fired; });
    ASSERT_TRUE(hotkey.register_hotkey());
    KeyLog log(root());
    QtWindow main_window;
    QtWindow bar;
    main_window.setWindowTitle("main window");
    bar.setWindowTitle("bar");
    main_window.move(20, 20);
    bar.move(20, 300);
    main_window.show();
    bar.show();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return main_window.isVisible() && bar.isVisible(); }));
    OtherClient other(server->display());
    struct Target {
        const char* name;
        std::function<xcb_window_t()> window;
        const QtWindow* qt;
    };
    const Target targets[] = {
        {"this process's main window", [&] { return xcb_window_t(main_window.winId()); }, &main_window},
        {"this process's second window", [&] { return xcb_window_t(bar.winId()); }, &bar},
        {"another program's window", [&] { return other.window(); }, nullptr},
        {"the root window", [] { return xcb_window_t(0); }, nullptr},
        {"this process's main window again", [&] { return xcb_window_t(main_window.winId()); }, &main_window},
    };
    for (const bool keyboard : {false, true}) {
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(target.name) + (keyboard ? ", from the keyboard" : ", through XTEST"));
            focus(target.window());
            if (target.qt != nullptr) {
                ASSERT_TRUE(toolkit::testing::run_until([&] { return target.qt->isActiveWindow(); }));
            }
            const int qt_events_before = target.qt != nullptr ? target.qt->f10_events : 0;
            for (int press = 1; press <= 5; ++press) {
                const int before = fired;
                ASSERT_EQ(xdotool({"key", "ctrl+alt+shift+F10"}, keyboard), 0);
                EXPECT_TRUE(toolkit::testing::run_until([&] { return fired > before; }))
                    << "press " << press << " did not fire; the keys read: " << log.text();
                if (fired == before) break;
            }
            // The release of the last press too has come.
            EXPECT_TRUE(toolkit::testing::run_until([&] { return log.up; })) << log.text();
            toolkit::testing::drain_events();
            if (target.qt != nullptr) {
                EXPECT_EQ(target.qt->f10_events, qt_events_before) << "the keys read: " << log.text();
            }
        }
    }
    EXPECT_EQ(fired, 2 * 5 * 5) << "the keys read: " << log.text();
}

TEST_F(GlobalHotkeyTest, AHeldCombinationFiresOnceAlsoWithNumLock) {
    int fired = 0;
    bool on_gui_thread = true;
    runner::GlobalHotkey hotkey([&] {
        ++fired;
        on_gui_thread = on_gui_thread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    ASSERT_TRUE(hotkey.register_hotkey());
    EXPECT_TRUE(hotkey.registered());
    PressCounter counter;
    QCoreApplication::instance()->installNativeEventFilter(&counter);
    for (const bool num_lock : {false, true}) {
        SCOPED_TRACE(num_lock ? "Num Lock on" : "Num Lock off");
        if (num_lock) {
            ASSERT_EQ(xdotool({"key", "Num_Lock"}), 0);
        }
        const int before = fired;
        counter.presses = 0;
        ASSERT_EQ(xdotool({"keydown", "ctrl+alt+shift+F10"}), 0);
        // Held until the server has repeated the key many times.
        EXPECT_TRUE(toolkit::testing::run_until([&] { return counter.presses >= 12; }));
        ASSERT_EQ(xdotool({"keyup", "F10"}), 0);
        ASSERT_EQ(xdotool({"keyup", "ctrl+alt+shift"}), 0);
        toolkit::testing::run_until([&] { return fired > before; });
        toolkit::testing::drain_events();
        EXPECT_EQ(fired, before + 1);
    }
    EXPECT_TRUE(on_gui_thread);
    // A second press after the release fires again.
    ASSERT_EQ(xdotool({"key", "ctrl+alt+shift+F10"}), 0);
    EXPECT_TRUE(toolkit::testing::run_until([&] { return fired == 3; }));
    ASSERT_EQ(xdotool({"key", "Num_Lock"}), 0);
    QCoreApplication::instance()->removeNativeEventFilter(&counter);
}

// A held key fires once also with the focus on a window of this process,
// held through XTEST and on the keyboard, and the next press fires again.
TEST_F(GlobalHotkeyTest, AHeldCombinationFiresOnceWithTheFocusOnAWindowOfThisProcess) {
    int fired = 0;
    runner::GlobalHotkey hotkey([&] { ++fired; });
    ASSERT_TRUE(hotkey.register_hotkey());
    KeyLog log(root());
    QtWindow window;
    ASSERT_NO_FATAL_FAILURE(show_focused(window));
    for (const bool keyboard : {false, true}) {
        SCOPED_TRACE(keyboard ? "held on the keyboard" : "held through XTEST");
        const int before = fired;
        const int presses_before = log.presses;
        ASSERT_EQ(xdotool({"keydown", "ctrl+alt+shift+F10"}, keyboard), 0);
        // Held until the server has repeated the key many times.
        EXPECT_TRUE(toolkit::testing::run_until([&] { return log.presses >= presses_before + 12; })) << log.text();
        ASSERT_EQ(xdotool({"keyup", "F10"}, keyboard), 0);
        ASSERT_EQ(xdotool({"keyup", "ctrl+alt+shift"}, keyboard), 0);
        EXPECT_TRUE(toolkit::testing::run_until([&] { return log.up && fired > before; })) << log.text();
        toolkit::testing::drain_events();
        EXPECT_EQ(fired, before + 1) << log.text();
        ASSERT_EQ(xdotool({"key", "ctrl+alt+shift+F10"}, keyboard), 0);
        EXPECT_TRUE(toolkit::testing::run_until([&] { return fired == before + 2; })) << log.text();
        EXPECT_TRUE(toolkit::testing::run_until([&] { return log.up; })) << log.text();
    }
    EXPECT_EQ(window.f10_events, 0) << log.text();
}

// A grab of this process's own that takes over while the key is held (a
// popup's) gets the release on its window: that release too ends the hold,
// and the next press fires.
TEST_F(GlobalHotkeyTest, AReleaseOnAWindowOfThisProcessEndsTheHold) {
    int fired = 0;
    runner::GlobalHotkey hotkey([&] { ++fired; });
    ASSERT_TRUE(hotkey.register_hotkey());
    KeyLog log(root());
    QtWindow window;
    ASSERT_NO_FATAL_FAILURE(show_focused(window));
    ASSERT_EQ(xdotool({"keydown", "ctrl+alt+shift+F10"}), 0);
    ASSERT_TRUE(toolkit::testing::run_until([&] { return fired == 1; })) << log.text();
    window.grabKeyboard();
    const int releases = log.releases;
    ASSERT_EQ(xdotool({"keyup", "F10"}), 0);
    ASSERT_EQ(xdotool({"keyup", "ctrl+alt+shift"}), 0);
    ASSERT_TRUE(toolkit::testing::run_until([&] { return log.releases > releases; })) << log.text();
    window.releaseKeyboard();
    // The ungrab is with the server before the next press.
    x11_sync(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection());
    EXPECT_GE(window.f10_events, 1) << "the release reaches the window; the keys read: " << log.text();
    ASSERT_EQ(xdotool({"key", "ctrl+alt+shift+F10"}), 0);
    EXPECT_TRUE(toolkit::testing::run_until([&] { return fired == 2; })) << log.text();
}

TEST_F(GlobalHotkeyTest, RegistrationFailsWhileAnotherClientHoldsTheCombination) {
    OtherClient other(server->display());
    ASSERT_TRUE(other.grab(0));
    runner::GlobalHotkey hotkey([] {});
    EXPECT_FALSE(hotkey.register_hotkey());
    EXPECT_FALSE(hotkey.registered());
    // The variants that could be grabbed were let go again.
    EXPECT_TRUE(other.grab(XCB_MOD_MASK_LOCK));
    other.ungrab_all();
    EXPECT_TRUE(hotkey.register_hotkey());
    EXPECT_FALSE(other.grab(0));
    // Unregistering and destruction let go of every variant.
    hotkey.unregister();
    EXPECT_TRUE(other.grab(0));
    other.ungrab_all();
    {
        runner::GlobalHotkey second([] {});
        ASSERT_TRUE(second.register_hotkey());
        EXPECT_FALSE(other.grab(XCB_MOD_MASK_LOCK));
    }
    EXPECT_TRUE(other.grab(XCB_MOD_MASK_LOCK));
    EXPECT_TRUE(other.grab(0));
    other.ungrab_all();
}

// What a failed registration, an unregistering and a destruction let go is
// free for another client as soon as the call returns: the other client
// grabs it at once, with nothing between that would let the server catch
// up. Many times over, as the order in which the server reads two clients'
// requests is not fixed.
TEST_F(GlobalHotkeyTest, WhatItLetsGoIsFreeForAnotherClientWhenTheCallReturns) {
    OtherClient other(server->display());
    struct Case {
        const char* name;
        bool other_holds_the_plain_variant;  // the registration fails
        std::function<void(std::unique_ptr<runner::GlobalHotkey>&)> let_go;
    };
    const Case cases[] = {
        {"a failed registration", true, [](auto&) {}},
        {"unregistering", false, [](auto& hotkey) { hotkey->unregister(); }},
        {"destruction", false, [](auto& hotkey) { hotkey.reset(); }},
    };
    constexpr int kRounds = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int taken = 0;
        for (int round = 0; round < kRounds; ++round) {
            if (c.other_holds_the_plain_variant) {
                ASSERT_TRUE(other.grab(0));
            }
            auto hotkey = std::make_unique<runner::GlobalHotkey>([] {});
            ASSERT_EQ(hotkey->register_hotkey(), !c.other_holds_the_plain_variant);
            c.let_go(hotkey);
            // The Caps Lock variant, which the call held a moment ago.
            taken += other.grab(XCB_MOD_MASK_LOCK) ? 1 : 0;
            hotkey.reset();
            other.ungrab_all();
        }
        EXPECT_EQ(taken, kRounds);
    }
}

}  // namespace
