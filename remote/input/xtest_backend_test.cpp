// test-labels: x11
#include "remote/input/xtest_backend.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/input/host_input.hpp"

namespace {

using namespace remote::input;
using namespace std::chrono_literals;

struct Received {
    std::uint8_t type;
    std::uint8_t detail;  // keycode or button
    std::uint16_t state;
    std::int16_t x, y;
};

// A window that covers the screen, has the keyboard focus and records what arrives.
class TestWindow {
public:
    TestWindow() {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X display");
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_POINTER_MOTION};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, screen_->width_in_pixels,
                          screen_->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    ~TestWindow() { xcb_disconnect(conn_); }

    // Everything that arrived so far (the injector syncs, so it is all there).
    std::vector<Received> take(std::uint8_t only_type = 0) {
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        std::vector<Received> out;
        while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
            const std::uint8_t type = event->response_type & 0x7F;
            if (type >= XCB_KEY_PRESS && type <= XCB_MOTION_NOTIFY) {
                const auto* e = reinterpret_cast<xcb_key_press_event_t*>(event);  // same layout for all five
                if (!only_type || type == only_type) out.push_back({type, e->detail, e->state, e->event_x, e->event_y});
            }
            std::free(event);
        }
        return out;
    }

    // What a client reading the keymap now makes of the key presses.
    std::u32string typed(const std::vector<Received>& events) {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        auto* map = xcb_get_keyboard_mapping_reply(
            conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
            nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int per = map->keysyms_per_keycode;
        std::u32string out;
        for (const Received& e : events) {
            if (e.type != XCB_KEY_PRESS) continue;
            const int base = (e.detail - setup->min_keycode) * per;
            xcb_keysym_t sym = syms[base + ((e.state & XCB_MOD_MASK_SHIFT) && per > 1 && syms[base + 1] ? 1 : 0)];
            if (sym >= 0xFFE1 && sym <= 0xFFEE) continue;  // modifiers
            out.push_back(sym >= 0x01000000 ? sym - 0x01000000 : sym);
        }
        std::free(map);
        return out;
    }

    xcb_connection_t* connection() { return conn_; }
    const xcb_screen_t* screen() { return screen_; }

private:
    xcb_connection_t* conn_;
    const xcb_screen_t* screen_;
    xcb_window_t window_;
};

std::u32string utf32(const std::string& utf8) {
    std::u32string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out.push_back(cp);
        i += extra + 1;
    }
    return out;
}

class XTestInjection : public testing::Test {
protected:
    TestWindow window;
    HostInput input{std::make_unique<XTestBackend>()};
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
    EXPECT_FALSE(HostInput::input_desktop_available());
    try {
        input.apply({1, 10, 10, 0, 0}, false);
        ADD_FAILURE() << "injected under the screen saver";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Input desktop is unavailable or changed (Win32 5)");
    }
    EXPECT_EQ(input.stats().armed, 0);
    xcb_force_screen_saver(window.connection(), XCB_SCREEN_SAVER_RESET);
    std::free(xcb_get_input_focus_reply(window.connection(), xcb_get_input_focus(window.connection()), nullptr));
    EXPECT_TRUE(HostInput::input_desktop_available());
}

}  // namespace
