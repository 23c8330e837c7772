#pragma once
// Test helper: a minimal XEmbed notification area on its own X connection.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"

namespace runner::testing {

using remote::media::testing::intern;
using remote::media::testing::x11_sync;

// A minimal XEmbed tray: owns the tray selection, announces itself with the
// MANAGER message and takes the icons that ask to dock.
class TrayManager {
public:
    explicit TrayManager(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        // Shown at the bottom left of the screen; icons dock side by side.
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0,
                          static_cast<std::int16_t>(screen->height_in_pixels - 24), 200, 24, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        screen_height_ = screen->height_in_pixels;
        const xcb_atom_t selection = intern(c_, "_NET_SYSTEM_TRAY_S0");
        opcode_ = intern(c_, "_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = intern(c_, "MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window_;
        xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
        x11_sync(c_);
    }
    ~TrayManager() { xcb_disconnect(c_); }  // the tray exits: its selection goes with it

    // Handles the dock requests that arrived; true once an icon docked.
    bool docked() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == opcode_ && message->data.data32[1] == 0) {
                    // An icon that asks again (it may, when it also saw this
                    // tray's MANAGER message) keeps its place.
                    const xcb_window_t icon = message->data.data32[2];
                    auto slot = std::find(icons_.begin(), icons_.end(), icon);
                    if (slot == icons_.end()) {
                        icons_.push_back(icon);
                        slot = icons_.end() - 1;
                    } else {
                        std::fprintf(stderr, "tray: icon 0x%x asked to dock again\n", icon);
                    }
                    const auto x = static_cast<std::int16_t>(24 * (slot - icons_.begin()));
                    xcb_reparent_window(c_, icon, window_, x, 0);
                    const std::uint32_t size[] = {24, 24};
                    xcb_configure_window(c_, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                    xcb_map_window(c_, icon);
                    xcb_flush(c_);
                }
            }
            std::free(event);
        }
        return !icons_.empty();
    }

    // Each docked icon's window, whether it is shown and where on the screen
    // (for failure messages).
    std::string describe() {
        std::string out;
        for (const xcb_window_t icon : icons_) {
            char line[160];
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, icon), nullptr);
            xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, icon), nullptr);
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
            xcb_translate_coordinates_reply_t* at =
                xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, icon, root, 0, 0), nullptr);
            std::snprintf(line, sizeof line, "icon 0x%x: %s, at %d,%d, %dx%d; ", icon,
                          attributes == nullptr                             ? "gone"
                          : attributes->map_state == XCB_MAP_STATE_VIEWABLE ? "shown"
                                                                            : "not shown",
                          at ? at->dst_x : -1, at ? at->dst_y : -1, geometry ? geometry->width : 0,
                          geometry ? geometry->height : 0);
            std::free(attributes);
            std::free(geometry);
            std::free(at);
            out += line;
        }
        return out.empty() ? "no icon docked" : out;
    }

    // Screen position of the centre of the first docked icon.
    int icon_x() const { return 12; }
    int icon_y() const { return screen_height_ - 12; }

private:
    int screen_height_ = 0;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t opcode_ = 0;
    std::vector<xcb_window_t> icons_;  // docked, in their order along the tray
};

}  // namespace runner::testing
