#include "runner/global_hotkey.hpp"

#include <xcb/xcb.h>
// xkb.h names a field "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <cstdlib>

namespace runner {

namespace {

constexpr std::uint32_t kKeysymF10 = 0xFFC7;
constexpr std::uint32_t kKeysymNumLock = 0xFF7F;
constexpr std::uint32_t kKeysymAltL = 0xFFE9;

// Waits until the server has handled every request sent before: a grab or
// ungrab that was only flushed may still be behind another client's request
// that reached the server later.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

struct Keymap {
    std::uint8_t min_keycode = 0;
    int per_keycode = 0;
    std::vector<xcb_keysym_t> syms;

    // Every keycode that carries the keysym in any column.
    std::vector<std::uint8_t> keycodes_of(xcb_keysym_t sym) const {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; per_keycode > 0 && i < syms.size(); ++i) {
            if (syms[i] == sym) out.push_back(static_cast<std::uint8_t>(min_keycode + i / per_keycode));
        }
        return out;
    }
};

Keymap read_keymap(xcb_connection_t* c) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    Keymap map;
    map.min_keycode = setup->min_keycode;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
    if (reply == nullptr) return map;
    map.per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    map.syms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return map;
}

// The modifier bit whose keys include one of the keycodes, or `fallback`.
std::uint16_t modifier_of(xcb_connection_t* c, const std::vector<std::uint8_t>& keycodes, std::uint16_t fallback) {
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (reply == nullptr) return fallback;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    std::uint16_t out = fallback;
    for (int modifier = 0; modifier < 8 && out == fallback; ++modifier) {
        for (int k = 0; k < reply->keycodes_per_modifier; ++k) {
            const xcb_keycode_t code = codes[modifier * reply->keycodes_per_modifier + k];
            if (code != 0 && std::find(keycodes.begin(), keycodes.end(), code) != keycodes.end()) {
                out = static_cast<std::uint16_t>(1u << modifier);
                break;
            }
        }
    }
    std::free(reply);
    return out;
}

}  // namespace

GlobalHotkey::GlobalHotkey(std::function<void()> on_pressed, QObject* parent)
    : QObject(parent), on_pressed_(std::move(on_pressed)) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 != nullptr) connection_ = x11->connection();
    if (connection_ != nullptr) root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
}

GlobalHotkey::~GlobalHotkey() {
    unregister();
    if (filter_installed_ && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool GlobalHotkey::register_hotkey() {
    if (registered_) return true;
    if (connection_ == nullptr) return false;
    xcb_connection_t* c = connection_;
    // Presses of a held key come without releases in between; the press-time
    // check below covers a connection where this is refused.
    if (const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
        xkb != nullptr && xkb->present) {
        std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
        std::free(xcb_xkb_per_client_flags_reply(
            c,
            xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                     XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
            nullptr));
    }
    const Keymap keymap = read_keymap(c);
    const std::vector<std::uint8_t> f10 = keymap.keycodes_of(kKeysymF10);
    if (f10.empty()) return false;
    keycode_ = f10.front();
    const std::uint16_t alt = modifier_of(c, keymap.keycodes_of(kKeysymAltL), XCB_MOD_MASK_1);
    const std::uint16_t num_lock = modifier_of(c, keymap.keycodes_of(kKeysymNumLock), 0);
    modifiers_ = static_cast<std::uint16_t>(XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt);

    std::vector<std::uint16_t> wanted = {modifiers_, static_cast<std::uint16_t>(modifiers_ | XCB_MOD_MASK_LOCK)};
    if (num_lock != 0) {
        wanted.push_back(static_cast<std::uint16_t>(modifiers_ | num_lock));
        wanted.push_back(static_cast<std::uint16_t>(modifiers_ | num_lock | XCB_MOD_MASK_LOCK));
    }
    // owner_events off: while the grab is active, every key event, the
    // press that starts it, its repeats and the release that ends it, is
    // reported on the root window. With it on, the release went to whichever
    // window of this process had the focus (the main window, the connected
    // bar), the filter missed it and took every later press for a repeat.
    std::vector<xcb_void_cookie_t> cookies;
    for (std::uint16_t mods : wanted) {
        cookies.push_back(xcb_grab_key_checked(c, 0, root_, mods, keycode_, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool ok = true;
    variants_.clear();
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookies[i])) {
            ok = false;  // BadAccess: another client holds this variant
            std::free(error);
        } else {
            variants_.push_back(wanted[i]);
        }
    }
    if (!ok) {
        for (std::uint16_t mods : variants_) xcb_ungrab_key(c, keycode_, root_, mods);
        variants_.clear();
        sync(c);
        return false;
    }
    if (!filter_installed_) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        filter_installed_ = true;
    }
    registered_ = true;
    held_ = false;
    return true;
}

void GlobalHotkey::unregister() {
    if (!registered_) return;
    for (std::uint16_t mods : variants_) xcb_ungrab_key(connection_, keycode_, root_, mods);
    variants_.clear();
    sync(connection_);
    registered_ = false;
    held_ = false;
}

bool GlobalHotkey::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!registered_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t response = event->response_type & 0x7F;
    if (response != XCB_KEY_PRESS && response != XCB_KEY_RELEASE) return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (key->detail != keycode_) return false;
    if (response == XCB_KEY_RELEASE) {
        // The key is up, on whichever window the release is reported: one
        // that reaches a window of this process (the grab was taken over by
        // a grab of Qt's own, a popup's, and let go before the release) ends
        // the hold as well, and goes on to that window.
        held_ = false;
        last_release_time_ = key->time;
        return key->event == root_;
    }
    if (key->event != root_) return false;
    if ((key->state & modifiers_) != modifiers_) return true;
    // A repeat: the key is still held, or (without detectable autorepeat) a
    // release and a press of the same moment.
    const bool repeat = held_ || (last_release_time_ != 0 && key->time == last_release_time_);
    held_ = true;
    if (!repeat) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (on_pressed_) on_pressed_();
            },
            Qt::QueuedConnection);
    }
    return true;
}

}  // namespace runner
