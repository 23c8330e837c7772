#include "runner/injected_input_detector.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <QGuiApplication>
#include <QInputEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "remote/input/host_input.hpp"
#include "remote/input/input_backend.hpp"

namespace runner {

namespace {

InjectedInputDetector* g_instance = nullptr;

xcb_atom_t intern_atom(xcb_connection_t* c, std::string_view name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

std::uint32_t x_button_of(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::RightButton: return 3;
    case Qt::BackButton: return 8;
    case Qt::ForwardButton: return 9;
    default: return 0;
    }
}

}  // namespace

InjectedInputDetector::InjectedInputDetector(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    g_instance = this;
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* c = x11->connection();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (ext == nullptr || !ext->present) return;
    connection_ = c;
    xinput_opcode_ = ext->major_opcode;
    xtest_property_ = intern_atom(c, "XTEST Device");

    // Raw key events on the root window, for the master devices only: the
    // all-devices mask of the root window is Qt's own (hierarchy changes).
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    struct {
        xcb_input_event_mask_t header;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    std::free(xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.header)));
    refresh_devices();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

InjectedInputDetector::~InjectedInputDetector() {
    if (connection_ != nullptr && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
    if (g_instance == this) g_instance = nullptr;
}

InjectedInputDetector* InjectedInputDetector::instance() { return g_instance; }

void InjectedInputDetector::refresh_devices() {
    named_devices_.clear();
    xtest_devices_.clear();
    auto* reply = xcb_input_xi_query_device_reply(
        connection_, xcb_input_xi_query_device(connection_, XCB_INPUT_DEVICE_ALL), nullptr);
    if (reply == nullptr) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
        const xcb_input_xi_device_info_t* info = it.data;
        if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
            info->type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE)
            continue;
        const std::string_view name(xcb_input_xi_device_info_name(info),
                                    static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info)));
        if (name == remote::input::kInjectedInputDeviceName) {
            named_devices_.insert(info->deviceid);
            continue;
        }
        if (xtest_property_ == XCB_NONE) continue;
        auto* property = xcb_input_xi_get_property_reply(
            connection_,
            xcb_input_xi_get_property(connection_, info->deviceid, 0, xtest_property_, XCB_ATOM_ANY, 0, 1), nullptr);
        if (property != nullptr && property->type != XCB_NONE) xtest_devices_.insert(info->deviceid);
        std::free(property);
    }
    std::free(reply);
}

bool InjectedInputDetector::device_is_ours(std::uint16_t source) const {
    if (named_devices_.contains(source)) return true;
    return xtest_devices_.contains(source) && remote::input::xtest_input_is_ours(clock_());
}

void InjectedInputDetector::remember(std::uint32_t time, Kind kind, std::uint32_t detail, bool ours) {
    records_[next_] = {time, kind, detail, ours};
    next_ = (next_ + 1) % records_.size();
}

const InjectedInputDetector::Record* InjectedInputDetector::find(std::uint32_t time, Kind kind,
                                                                 std::uint32_t detail) const {
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[(next_ + records_.size() - 1 - i) % records_.size()];
        if (r.kind == Kind::none) break;
        if (r.time == time && r.kind == kind && r.detail == detail) return &r;
    }
    return nullptr;
}

bool InjectedInputDetector::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (connection_ == nullptr || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t response = event->response_type & 0x7F;
    if (response == XCB_KEY_PRESS || response == XCB_KEY_RELEASE) {
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
        const Kind kind = response == XCB_KEY_PRESS ? Kind::key_press : Kind::key_release;
        bool ours = false;
        bool found = false;
        for (std::size_t i = 0; i < raw_.size() && !found; ++i) {
            const Record& raw = raw_[(raw_next_ + raw_.size() - 1 - i) % raw_.size()];
            if (raw.kind == kind && raw.time == key->time && raw.detail == key->detail) {
                ours = raw.ours;
                found = true;
            }
        }
        if (!found) {
            // An autorepeat: the source that holds the key down.
            const auto held = held_keys_.find(key->detail);
            ours = held != held_keys_.end() && held->second;
        }
        remember(key->time, kind, key->detail, ours);
        return false;
    }
    if (response != XCB_GE_GENERIC) return false;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (generic->extension != xinput_opcode_) return false;
    switch (generic->event_type) {
    case XCB_INPUT_HIERARCHY:
        refresh_devices();
        break;
    case XCB_INPUT_RAW_KEY_PRESS:
    case XCB_INPUT_RAW_KEY_RELEASE: {
        const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
        const bool press = generic->event_type == XCB_INPUT_RAW_KEY_PRESS;
        const bool ours = device_is_ours(raw->sourceid);
        raw_[raw_next_] = {raw->time, press ? Kind::key_press : Kind::key_release, raw->detail, ours};
        raw_next_ = (raw_next_ + 1) % raw_.size();
        if (press) held_keys_[raw->detail] = ours;
        else held_keys_.erase(raw->detail);
        break;
    }
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE:
    case XCB_INPUT_MOTION: {
        const auto* device = reinterpret_cast<const xcb_input_button_press_event_t*>(event);
        const Kind kind = generic->event_type == XCB_INPUT_BUTTON_PRESS     ? Kind::button_press
                          : generic->event_type == XCB_INPUT_BUTTON_RELEASE ? Kind::button_release
                                                                            : Kind::motion;
        remember(device->time, kind, kind == Kind::motion ? 0 : device->detail, device_is_ours(device->sourceid));
        break;
    }
    default:
        break;
    }
    return false;
}

bool InjectedInputDetector::is_injected(const QInputEvent& event) const {
    if (connection_ == nullptr) return false;
    const auto time = static_cast<std::uint32_t>(event.timestamp());
    auto verdict = [&](Kind kind, std::uint32_t detail) {
        const Record* r = find(time, kind, detail);
        return r != nullptr && r->ours;
    };
    switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto& key = static_cast<const QKeyEvent&>(event);
        return verdict(event.type() == QEvent::KeyPress ? Kind::key_press : Kind::key_release, key.nativeScanCode());
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto& mouse = static_cast<const QMouseEvent&>(event);
        const Kind kind = event.type() == QEvent::MouseButtonRelease ? Kind::button_release : Kind::button_press;
        return verdict(kind, x_button_of(mouse.button()));
    }
    case QEvent::MouseMove:
        return verdict(Kind::motion, 0);
    case QEvent::Wheel:
        // Qt makes a wheel event of a button 4..7 press or release.
        for (std::uint32_t button = 4; button <= 7; ++button) {
            if (const Record* r = find(time, Kind::button_press, button)) return r->ours;
            if (const Record* r = find(time, Kind::button_release, button)) return r->ours;
        }
        return verdict(Kind::motion, 0);
    default:
        return false;
    }
}

}  // namespace runner
