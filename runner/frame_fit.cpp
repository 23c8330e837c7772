#include "runner/frame_fit.hpp"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <cstring>

namespace runner {

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

}  // namespace

FrameFit::FrameFit(QWidget& window, Place place) : place_(std::move(place)) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    if (c == nullptr) {
        done_ = true;
        return;
    }
    connection_ = c;
    window_ = static_cast<xcb_window_t>(window.winId());
    extents_atom_ = intern(c, "_NET_FRAME_EXTENTS");
    QCoreApplication::instance()->installNativeEventFilter(this);
    QMargins frame;
    if (read_extents(frame)) {
        finish(frame);
        return;
    }
    // The window manager answers by setting the extents on the window.
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window_;
    request.type = intern(c, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(c);
    // Placed once the extents come (from the event loop, not from inside
    // Qt's handling of the property change).
    QPointer<QWidget> target(&window);
    place_ = [target, place = std::move(place_)](const QMargins& frame) {
        if (target == nullptr) return;
        QTimer::singleShot(0, target.data(), [place, frame] { place(frame); });
    };
}

FrameFit::~FrameFit() {
    if (connection_ != nullptr && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool FrameFit::read_extents(QMargins& frame) const {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window_, extents_atom_, XCB_ATOM_CARDINAL, 0, 4), nullptr);
    const bool found = reply != nullptr && reply->type == XCB_ATOM_CARDINAL && reply->format == 32 &&
                       xcb_get_property_value_length(reply) == 16;
    if (found) {
        // left, right, top, bottom
        const auto* value = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        frame = QMargins(static_cast<int>(value[0]), static_cast<int>(value[2]), static_cast<int>(value[1]),
                         static_cast<int>(value[3]));
    }
    std::free(reply);
    return found;
}

void FrameFit::finish(const QMargins& frame) {
    done_ = true;
    place_(frame);
}

bool FrameFit::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (done_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    QMargins frame;
    if (change->window == window_ && change->atom == extents_atom_ && change->state == XCB_PROPERTY_NEW_VALUE &&
        read_extents(frame))
        finish(frame);
    return false;
}

}  // namespace runner
