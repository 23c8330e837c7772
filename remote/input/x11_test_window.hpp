#pragma once
// Test support: a window that covers an X screen, holds the keyboard focus
// and records the key, button and motion events that reach it.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace remote::input::testing {

struct Received {
    std::uint8_t type;
    std::uint8_t detail;  // keycode or button
    std::uint16_t state;
    std::int16_t x, y;
};

// A window that covers the screen, has the keyboard focus and records what arrives.
class TestWindow {
public:
    explicit TestWindow(const std::string& display = {}) {
        conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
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

inline std::u32string utf32(const std::string& utf8) {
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

}  // namespace remote::input::testing
