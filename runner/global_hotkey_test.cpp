// test-labels: x11
#include "runner/global_hotkey.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QThread>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;
using remote::media::testing::x11_sync;

constexpr std::uint8_t kF10 = 76;  // Xvfb's default keymap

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

// Another X client that may hold the combination itself.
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

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

class GlobalHotkeyTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(640, 480);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
        // Fast autorepeat, so a held key repeats many times at once.
        ASSERT_EQ(run_on_display(server->display(), {"xset", "r", "rate", "30", "60"}), 0);
    }
    static void TearDownTestSuite() { server.reset(); }

    static int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_on_display(server->display(), args);
    }
};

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
