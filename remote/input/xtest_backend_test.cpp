// test-labels: x11
#include "remote/input/xtest_backend.hpp"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/input/host_input.hpp"
#include "remote/input/x11_test_window.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::testing;
using namespace std::chrono_literals;

// A display of its own: on a shared one another test's window can take the
// focus from the test window, or its input reach it.
class XTestInjection : public ::testing::Test {
protected:
    remote::media::testing::PrivateXServer x{640, 480};
    TestWindow window{x.display()};
    HostInput input{std::make_unique<XTestBackend>(x.display())};
    bool available() { return XTestBackend::check_input_desktop(x.display()) == 0; }
    void SetUp() override {
        input.grant_control();
        window.take();
    }
};

TEST_F(XTestInjection, KeysArriveAsEvdevKeycodes) {
    struct Case {
        std::int32_t scan, extended;
        std::uint8_t keycode;
    } cases[] = {
        {0x1E, 0, 38},   // A: evdev 30
        {0x1C, 1, 104},  // keypad Enter: evdev 96
        {0x48, 1, 111},  // Up: evdev 103
        {0x5B, 1, 133},  // left Super: evdev 125
        {0x01, 0, 9},    // Esc
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(input.apply({4, c.scan, c.extended, 1, 0}, false));
        ASSERT_TRUE(input.apply({4, c.scan, c.extended, 0, 0}, false));
        const auto got = window.take();
        ASSERT_EQ(got.size(), 2u) << c.scan;
        EXPECT_EQ(got[0].type, XCB_KEY_PRESS);
        EXPECT_EQ(got[0].detail, c.keycode) << c.scan;
        EXPECT_EQ(got[1].type, XCB_KEY_RELEASE);
    }
    // A scan code without a Linux key injects nothing and keeps control.
    EXPECT_TRUE(input.apply({4, 0x7F, 1, 1, 0}, false));
    EXPECT_TRUE(window.take().empty());
    EXPECT_EQ(input.stats().armed, 1);
    input.release_all();
}

TEST_F(XTestInjection, PointerButtonsAndWheel) {
    const auto* screen = window.screen();
    ASSERT_TRUE(input.apply({1, 65535, 65535, 0, 0}, true));
    auto moved = window.take(XCB_MOTION_NOTIFY);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back().x, screen->width_in_pixels - 1);
    EXPECT_EQ(moved.back().y, screen->height_in_pixels - 1);

    struct Case {
        std::int32_t button;
        std::uint8_t x_button;
    } cases[] = {{1, 1}, {2, 3}, {3, 2}};
    for (const auto& c : cases) {
        ASSERT_TRUE(input.apply({2, 32768, 32768, c.button, 1}, true));
        ASSERT_TRUE(input.apply({2, 32768, 32768, c.button, 0}, true));
        const auto presses = window.take(XCB_BUTTON_PRESS);
        ASSERT_EQ(presses.size(), 1u);
        EXPECT_EQ(presses[0].detail, c.x_button);
        EXPECT_EQ(presses[0].x, (32768 * (screen->width_in_pixels - 1) + 32767) / 65535);
    }

    // 240 up is two clicks of button 4; 60 + 60 down make one click of button 5.
    ASSERT_TRUE(input.apply({3, 100, 100, 240, 0}, true));
    ASSERT_TRUE(input.apply({3, 100, 100, -60, 0}, true));
    ASSERT_TRUE(input.apply({3, 100, 100, -60, 0}, true));
    ASSERT_TRUE(input.apply({3, 100, 100, 120, 1}, true));
    std::vector<std::uint8_t> clicks;
    for (const auto& e : window.take(XCB_BUTTON_PRESS)) clicks.push_back(e.detail);
    EXPECT_EQ(clicks, (std::vector<std::uint8_t>{4, 4, 5, 7}));
}

TEST_F(XTestInjection, TextWithCharactersOffTheKeymapArrivesExactly) {
    // 40 characters: ASCII that needs Shift, Hangul, accented Latin, an emoji, Greek.
    const std::string text =
        "Hello, World! \xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 caf\xC3\xA9 "
        "\xF0\x9F\x98\x80 \xCE\xB1\xCE\xB2\xCE\xB3 x=1+2?~#\xC3\xB1";
    const std::u32string expected = utf32(text);
    ASSERT_EQ(expected.size(), 40u);
    ASSERT_TRUE(input.commit_text(text));
    EXPECT_EQ(window.typed(window.take()), expected);
    EXPECT_EQ(input.stats().held_keys, 0);
}

TEST_F(XTestInjection, ActiveScreenSaverRefusesInjection) {
    xcb_force_screen_saver(window.connection(), XCB_SCREEN_SAVER_ACTIVE);
    std::free(xcb_get_input_focus_reply(window.connection(), xcb_get_input_focus(window.connection()), nullptr));
    EXPECT_FALSE(available());
    try {
        input.apply({1, 10, 10, 0, 0}, false);
        ADD_FAILURE() << "injected under the screen saver";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input desktop is unavailable or changed (Win32 5)");
    }
    EXPECT_EQ(input.stats().armed, 0);
    xcb_force_screen_saver(window.connection(), XCB_SCREEN_SAVER_RESET);
    std::free(xcb_get_input_focus_reply(window.connection(), xcb_get_input_focus(window.connection()), nullptr));
    EXPECT_TRUE(available());
}

// The heartbeat of the viewer that holds control starts the display's idle
// timer again, so the screen saver does not end control under a remote user
// who only watches; a saver already on stays on.
TEST(XTestIdleTimer, AHeartbeatRestartsTheIdleTimerAndLeavesAnActiveSaverOn) {
    // A display of its own: nothing else gives it input, so its idle time
    // only grows.
    remote::media::testing::PrivateXServer x(640, 480);
    TestWindow window(x.display());
    HostInput input{std::make_unique<XTestBackend>(x.display())};
    input.grant_control();
    xcb_connection_t* c = window.connection();
    const xcb_window_t root = window.screen()->root;
    const auto idle_ms = [&] {
        std::unique_ptr<xcb_screensaver_query_info_reply_t, decltype(&std::free)> info(
            xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr), &std::free);
        return info ? static_cast<std::int64_t>(info->ms_since_user_input) : -1;
    };
    const auto available = [&] { return XTestBackend::check_input_desktop(x.display()) == 0; };
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (idle_ms() < 300 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    const std::int64_t before = idle_ms();
    ASSERT_GE(before, 300);
    EXPECT_FALSE(input.apply({remote::kInputHeartbeat, 0, 0, 0, 0}, false));
    const std::int64_t after = idle_ms();
    EXPECT_GE(after, 0);
    EXPECT_LT(after, before);
    EXPECT_TRUE(available());

    xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_FALSE(available());
    EXPECT_FALSE(input.apply({remote::kInputHeartbeat, 0, 0, 0, 0}, false));
    EXPECT_FALSE(available());
}

// The check keeps one X connection; a new server that took the display name
// of an ended one must be answered for, not reported gone.
TEST(InputDesktopCheck, ANewServerUnderAnEndedServersDisplayNameIsAvailable) {
    using remote::media::testing::PrivateXServer;
    for (int attempt = 0;; ++attempt) {
        std::string name;
        {
            PrivateXServer first(640, 480);
            name = first.display();
            ASSERT_EQ(XTestBackend::check_input_desktop(name), 0u);
            first.kill();
        }
        pid_t pid = -1;
        try {
            remote::media::testing::spawn_x_server({"Xvfb", name, "-screen", "0", "640x480x24", "-nolisten", "tcp"}, {},
                                                   pid);
        } catch (const std::runtime_error&) {
            // Another test's server took the number first: try with a new one.
            ASSERT_LT(attempt, 10) << "no display name could be started twice";
            continue;
        }
        EXPECT_EQ(XTestBackend::check_input_desktop(name), 0u) << name;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return;
    }
}

}  // namespace
