#include "runner/dark_title_bar.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWidget>

#include <cstdlib>
#include <cstring>

namespace runner {

bool request_dark_title_bar(QWidget& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return true;
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                            nullptr);
        const xcb_atom_t out = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return out;
    };
    const xcb_atom_t variant = atom("_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (variant == XCB_NONE || utf8 == XCB_NONE) return false;
    static constexpr char kDark[] = "dark";
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()),
                                                         variant, utf8, 8, sizeof kDark - 1, kDark));
    std::free(error);
    return error == nullptr;
}

}  // namespace runner
