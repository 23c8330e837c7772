#include "remote/input/xtest_backend.hpp"

#include <systemd/sd-login.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "remote/common/errors.hpp"
#include "remote/input/scan_codes.hpp"

namespace remote::input {

namespace {

using Ev = InjectedEvent;

constexpr std::uint32_t kDisplayGone = remote::status::kBrokenPipe;
constexpr std::uint32_t kAccessDenied = remote::status::kAccessDenied;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

using Rect = PointerArea;

std::uint32_t screen_saver_error(xcb_connection_t* conn, xcb_window_t root) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_screensaver_id);
    if (!ext || !ext->present) return 0;
    Reply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(conn, xcb_screensaver_query_info(conn, root), nullptr));
    if (!info) return kDisplayGone;
    return info->state == XCB_SCREENSAVER_STATE_ON ? kAccessDenied : 0;
}

std::uint32_t logind_error(pid_t pid) {
    char* session = nullptr;
    if (sd_pid_get_session(pid, &session) < 0 || !session) return 0;  // not in a logind session
    const int active = sd_session_is_active(session);
    std::free(session);
    return active == 0 ? kAccessDenied : 0;
}

xcb_window_t root_of(xcb_connection_t* conn) { return xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root; }

}  // namespace

std::int32_t position_pixel(std::int32_t value, std::int32_t size) noexcept {
    const std::int64_t v = std::clamp<std::int64_t>(value, 0, 65535);
    return static_cast<std::int32_t>((v * (size - 1) + 32767) / 65535);
}

PointerArea pointer_area(xcb_connection_t* conn, bool virtual_desktop) {
    const xcb_window_t root = root_of(conn);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
    Rect desktop;
    if (geometry) desktop = {0, 0, std::max<int>(geometry->width, 1), std::max<int>(geometry->height, 1)};
    if (virtual_desktop) return desktop;
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), nullptr));
    if (!monitors) return desktop;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        if (it.data->primary)
            return {it.data->x, it.data->y, std::max<int>(it.data->width, 1), std::max<int>(it.data->height, 1)};
    }
    auto first = xcb_randr_get_monitors_monitors_iterator(monitors.get());
    if (first.rem)
        return {first.data->x, first.data->y, std::max<int>(first.data->width, 1),
                std::max<int>(first.data->height, 1)};
    return desktop;
}

struct XTestBackend::Impl {
    std::string display_name;
    pid_t session_pid = 0;
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = XCB_NONE;

    // Keyboard mapping as read from the server.
    xcb_keycode_t min_keycode = 0, max_keycode = 0;
    std::uint8_t per_keycode = 0;
    std::vector<xcb_keysym_t> keysyms;
    xcb_keycode_t shift_keycode = 0;
    std::vector<xcb_keycode_t> spares;               // keycodes without symbols
    std::map<xcb_keysym_t, xcb_keycode_t> borrowed;  // spare keycodes we mapped, by keysym
    std::vector<xcb_keycode_t> borrow_order;         // oldest first

    // Wheel remainders in 1/120 notches.
    std::int32_t wheel_rest[2] = {0, 0};

    ~Impl() { disconnect(); }

    void disconnect() {
        if (!conn) return;
        restore_spares();
        xcb_disconnect(conn);
        conn = nullptr;
    }

    bool connect() {
        if (conn && !xcb_connection_has_error(conn)) return true;
        if (conn) {
            xcb_disconnect(conn);
            conn = nullptr;
        }
        conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
        if (xcb_connection_has_error(conn)) {
            xcb_disconnect(conn);
            conn = nullptr;
            return false;
        }
        root = root_of(conn);
        borrowed.clear();
        borrow_order.clear();
        load_keymap();
        return true;
    }

    void load_keymap() {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        min_keycode = setup->min_keycode;
        max_keycode = setup->max_keycode;
        Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, min_keycode, max_keycode - min_keycode + 1), nullptr));
        keysyms.clear();
        spares.clear();
        shift_keycode = 0;
        if (!map) return;
        per_keycode = map->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
        for (int code = min_keycode; code <= max_keycode; ++code) {
            const std::size_t base = std::size_t(code - min_keycode) * per_keycode;
            if (base + per_keycode > keysyms.size()) break;
            const bool empty = std::all_of(keysyms.begin() + base, keysyms.begin() + base + per_keycode,
                                           [](xcb_keysym_t s) { return s == 0; });
            if (empty) spares.push_back(static_cast<xcb_keycode_t>(code));
            if (!shift_keycode && keysyms[base] == 0xFFE1) shift_keycode = static_cast<xcb_keycode_t>(code);  // Shift_L
        }
    }

    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y, 0);
    }

    // Round trip: the server has processed everything sent so far.
    bool sync() {
        Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        return focus && !xcb_connection_has_error(conn);
    }

    void wheel(std::size_t axis, std::int32_t delta) {
        wheel_rest[axis] += delta;
        const std::int32_t clicks = wheel_rest[axis] / 120;
        wheel_rest[axis] -= clicks * 120;
        // Away from the user / to the right is positive: X buttons 4 (up) and 7 (right).
        const std::uint8_t button = axis == 0 ? (clicks > 0 ? 4 : 5) : (clicks > 0 ? 7 : 6);
        for (std::int32_t i = 0; i < std::abs(clicks); ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
    }

    void mouse(const Ev& e) {
        if (e.flags & Ev::kMove) {
            if (e.flags & Ev::kAbsolute) {
                const Rect rect = pointer_area(conn, e.flags & Ev::kVirtualDesk);
                fake(XCB_MOTION_NOTIFY, 0, static_cast<std::int16_t>(rect.x + position_pixel(e.dx, rect.width)),
                     static_cast<std::int16_t>(rect.y + position_pixel(e.dy, rect.height)));
            } else {
                xcb_test_fake_input(conn, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                                    static_cast<std::int16_t>(e.dx), static_cast<std::int16_t>(e.dy), 0);
            }
        }
        if (e.flags & Ev::kLeftDown) fake(XCB_BUTTON_PRESS, 1);
        if (e.flags & Ev::kLeftUp) fake(XCB_BUTTON_RELEASE, 1);
        if (e.flags & Ev::kRightDown) fake(XCB_BUTTON_PRESS, 3);
        if (e.flags & Ev::kRightUp) fake(XCB_BUTTON_RELEASE, 3);
        if (e.flags & Ev::kMiddleDown) fake(XCB_BUTTON_PRESS, 2);
        if (e.flags & Ev::kMiddleUp) fake(XCB_BUTTON_RELEASE, 2);
        if (e.flags & Ev::kWheel) wheel(0, e.data);
        if (e.flags & Ev::kHWheel) wheel(1, e.data);
    }

    void key(const Ev& e) {
        const std::uint32_t index = (e.scan & 127u) + ((e.flags & Ev::kExtendedKey) ? 128u : 0u);
        const std::uint16_t evdev = evdev_from_key_index(index);
        if (evdev == 0) return;  // no such key here: nothing to press
        const std::uint32_t keycode = evdev + kXKeycodeOffset;
        if (keycode < min_keycode || keycode > max_keycode) return;
        fake((e.flags & Ev::kKeyUp) ? XCB_KEY_RELEASE : XCB_KEY_PRESS, static_cast<std::uint8_t>(keycode));
    }

    // --- text ---

    static xcb_keysym_t keysym_for(std::uint32_t cp) {
        switch (cp) {
        case '\n':
        case '\r': return 0xFF0D;  // Return
        case '\t': return 0xFF09;  // Tab
        case '\b': return 0xFF08;  // BackSpace
        default: break;
        }
        if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
        return 0x01000000u | cp;
    }

    // The keycode and whether Shift is needed, for a keysym on the keymap.
    bool find_on_keymap(xcb_keysym_t sym, xcb_keycode_t& code, bool& shifted) const {
        if (per_keycode == 0) return false;
        for (int c = min_keycode; c <= max_keycode; ++c) {
            const std::size_t base = std::size_t(c - min_keycode) * per_keycode;
            if (base + per_keycode > keysyms.size()) break;
            if (std::find(spares.begin(), spares.end(), c) != spares.end()) continue;
            if (keysyms[base] == sym) {
                code = static_cast<xcb_keycode_t>(c), shifted = false;
                return true;
            }
            if (per_keycode > 1 && keysyms[base + 1] == sym && shift_keycode) {
                code = static_cast<xcb_keycode_t>(c), shifted = true;
                return true;
            }
        }
        return false;
    }

    void map_spare(xcb_keycode_t code, xcb_keysym_t sym) {
        std::vector<xcb_keysym_t> row(per_keycode, 0);
        row[0] = sym;
        if (per_keycode > 1) row[1] = sym;
        xcb_change_keyboard_mapping(conn, 1, code, per_keycode, row.data());
    }

    void restore_spares() {
        if (!conn || borrowed.empty() || xcb_connection_has_error(conn)) return;
        const std::vector<xcb_keysym_t> row(per_keycode, 0);
        for (const auto& [sym, code] : borrowed) xcb_change_keyboard_mapping(conn, 1, code, per_keycode, row.data());
        borrowed.clear();
        borrow_order.clear();
        xcb_flush(conn);
    }

    // A spare keycode mapped to the keysym; `batch` lists the keysyms the
    // batch in progress relies on, which must not be taken away from it.
    std::optional<xcb_keycode_t> spare_for(xcb_keysym_t sym, const std::vector<xcb_keysym_t>& batch) {
        if (auto it = borrowed.find(sym); it != borrowed.end()) return it->second;
        for (xcb_keycode_t code : spares) {
            if (std::find(borrow_order.begin(), borrow_order.end(), code) == borrow_order.end()) {
                map_spare(code, sym);
                borrowed[sym] = code;
                borrow_order.push_back(code);
                return code;
            }
        }
        for (std::size_t i = 0; i < borrow_order.size(); ++i) {
            const xcb_keycode_t code = borrow_order[i];
            auto owner =
                std::find_if(borrowed.begin(), borrowed.end(), [&](const auto& kv) { return kv.second == code; });
            if (owner == borrowed.end() || std::find(batch.begin(), batch.end(), owner->first) != batch.end()) continue;
            borrowed.erase(owner);
            borrow_order.erase(borrow_order.begin() + static_cast<std::ptrdiff_t>(i));
            map_spare(code, sym);
            borrowed[sym] = code;
            borrow_order.push_back(code);
            return code;
        }
        return std::nullopt;
    }

    void type_codepoints(const std::vector<std::uint32_t>& codepoints) {
        std::vector<xcb_keysym_t> batch;
        for (std::uint32_t cp : codepoints) {
            const xcb_keysym_t sym = keysym_for(cp);
            xcb_keycode_t code = 0;
            bool shifted = false;
            if (!find_on_keymap(sym, code, shifted)) {
                if (batch.size() >= spares.size()) {
                    // Every spare is in use by this batch: let clients read
                    // what was typed before mapping spares anew.
                    sync();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    batch.clear();
                }
                const auto spare = spare_for(sym, batch);
                if (!spare) continue;
                batch.push_back(sym);
                code = *spare;
            }
            if (shifted) fake(XCB_KEY_PRESS, shift_keycode);
            fake(XCB_KEY_PRESS, code);
            fake(XCB_KEY_RELEASE, code);
            if (shifted) fake(XCB_KEY_RELEASE, shift_keycode);
        }
    }

    void text(std::span<const Ev> events) {
        // Key-downs carry the UTF-16 units; each character is typed whole.
        std::vector<std::uint32_t> codepoints;
        std::uint16_t high = 0;
        for (const Ev& e : events) {
            if (e.kind != Ev::Kind::keyboard || !(e.flags & Ev::kUnicode) || (e.flags & Ev::kKeyUp)) continue;
            const std::uint16_t unit = e.scan;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                high = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                if (high) codepoints.push_back(0x10000u + ((high - 0xD800u) << 10) + (unit - 0xDC00u));
                high = 0;
            } else {
                codepoints.push_back(unit);
                high = 0;
            }
        }
        type_codepoints(codepoints);
    }
};

XTestBackend::XTestBackend(std::string display_name, pid_t session_pid) : impl_(std::make_unique<Impl>()) {
    impl_->display_name = std::move(display_name);
    impl_->session_pid = session_pid;
}

XTestBackend::~XTestBackend() = default;

SendOutcome XTestBackend::send(std::span<const InjectedEvent> events, bool text) {
    Impl& d = *impl_;
    if (!d.connect()) return {0, kDisplayGone};
    if (text) {
        d.text(events);
    } else {
        for (const Ev& e : events) {
            if (e.kind == Ev::Kind::mouse)
                d.mouse(e);
            else if (e.flags & Ev::kUnicode)
                continue;  // a text key-up: the character was typed whole
            else
                d.key(e);
        }
    }
    if (!d.sync()) return {0, kDisplayGone};
    return {events.size(), 0};
}

std::uint32_t XTestBackend::input_desktop_error() {
    Impl& d = *impl_;
    if (!d.connect()) return kDisplayGone;
    if (const std::uint32_t error = screen_saver_error(d.conn, d.root)) return error;
    return logind_error(d.session_pid);
}

bool XTestBackend::local_key_down(std::uint32_t virtual_key) {
    Impl& d = *impl_;
    if (!d.connect()) return false;
    if (virtual_key == 0x01 || virtual_key == 0x02 || virtual_key == 0x04) {
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(d.conn, xcb_query_pointer(d.conn, d.root), nullptr));
        if (!pointer) return false;
        const std::uint16_t mask = virtual_key == 0x01   ? XCB_KEY_BUT_MASK_BUTTON_1
                                   : virtual_key == 0x02 ? XCB_KEY_BUT_MASK_BUTTON_3
                                                         : XCB_KEY_BUT_MASK_BUTTON_2;
        return pointer->mask & mask;
    }
    std::uint16_t evdev = 0;
    switch (virtual_key) {
    case 0xA0: evdev = 42; break;   // left Shift
    case 0xA1: evdev = 54; break;   // right Shift
    case 0xA2: evdev = 29; break;   // left Ctrl
    case 0xA3: evdev = 97; break;   // right Ctrl
    case 0xA4: evdev = 56; break;   // left Alt
    case 0xA5: evdev = 100; break;  // right Alt
    case 0x5B: evdev = 125; break;  // left Super
    case 0x5C: evdev = 126; break;  // right Super
    default: return false;
    }
    Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(d.conn, xcb_query_keymap(d.conn), nullptr));
    if (!keymap) return false;
    const std::uint32_t keycode = evdev + kXKeycodeOffset;
    return keymap->keys[keycode / 8] & (1u << (keycode % 8));
}

void XTestBackend::reset() {
    impl_->wheel_rest[0] = 0;
    impl_->wheel_rest[1] = 0;
}

void XTestBackend::keep_awake() {
    Impl& d = *impl_;
    if (!d.connect() || screen_saver_error(d.conn, d.root) != 0) return;
    // Checked: done once this returns, before the next look at the saver.
    std::free(xcb_request_check(d.conn, xcb_force_screen_saver_checked(d.conn, XCB_SCREEN_SAVER_RESET)));
}

std::uint32_t XTestBackend::check_input_desktop(const std::string& display_name, pid_t session_pid) {
    // One connection for the process, kept for the cheap repeated check.
    static std::mutex mutex;
    static xcb_connection_t* conn = nullptr;
    static std::string connected_to;
    std::lock_guard lock(mutex);
    // A kept connection can belong to an earlier server that had the same
    // display name: when it fails, one fresh connection answers instead.
    for (int attempt = 0;; ++attempt) {
        if (conn && (xcb_connection_has_error(conn) || connected_to != display_name)) {
            xcb_disconnect(conn);
            conn = nullptr;
        }
        const bool fresh = conn == nullptr;
        if (!conn) {
            conn = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr);
            if (xcb_connection_has_error(conn)) {
                xcb_disconnect(conn);
                conn = nullptr;
                return kDisplayGone;
            }
            connected_to = display_name;
        }
        const std::uint32_t error = screen_saver_error(conn, root_of(conn));
        if (error == kDisplayGone && !fresh && attempt == 0) {
            xcb_disconnect(conn);
            conn = nullptr;
            continue;
        }
        if (error != 0) return error;
        return logind_error(session_pid);
    }
}

}  // namespace remote::input
