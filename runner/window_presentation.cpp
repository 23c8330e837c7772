#include "runner/window_presentation.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "remote/media/x11_desktop.hpp"

namespace runner {

namespace {

// Squared distance between two rectangles (0 when they touch or overlap).
long long distance_squared(const QRect& a, const QRect& b) {
    const long long dx = std::max({0, b.left() - a.right(), a.left() - b.right()});
    const long long dy = std::max({0, b.top() - a.bottom(), a.top() - b.bottom()});
    return dx * dx + dy * dy;
}

// Shows the window again after its flags changed, as active as it was.
// Changing the flags hides the window, and hiding the active window makes
// Qt's widgets forget that it is active. The window system keeps its focus
// meanwhile (the window manager gives it back as the window maps again), so
// Qt's windows never hear of a change and the widgets would stay inactive:
// input would not arm and keys would reach no widget until the person
// clicked another window and back.
void show_again(QWidget* window) {
    window->show();
    const QWindow* handle = window->windowHandle();
    if (handle == nullptr || QGuiApplication::focusWindow() != handle || QApplication::activeWindow() == window) return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(window);
    QT_WARNING_POP
}

xcb_atom_t intern_atom(xcb_connection_t* c, const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

// Whether a window manager runs that keeps windows fullscreen on request
// (_NET_WM_STATE_FULLSCREEN): it announces itself on the root window with a
// window of its own that names itself, and lists the state among those it
// supports.
bool window_manager_fullscreen() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    if (c == nullptr) return false;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto atom = [c](const char* name) { return intern_atom(c, name); };
    const auto values = [c](xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        std::vector<std::uint32_t> list;
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1024), nullptr);
        if (reply != nullptr && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            list.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return list;
    };
    const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
    const auto wm = values(root, check, XCB_ATOM_WINDOW);
    if (wm.size() != 1 || values(wm[0], check, XCB_ATOM_WINDOW) != wm) return false;
    const auto supported = values(root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM);
    return std::find(supported.begin(), supported.end(), atom("_NET_WM_STATE_FULLSCREEN")) != supported.end();
}

// Asks the window manager to add or remove states of a window (a
// _NET_WM_STATE message). Qt sends the same only when its own idea of the
// window's state differs from the one asked for, and that idea follows the
// window manager's answers as they come: an answer to an earlier request that
// arrives before the next request would make Qt skip it.
void request_wm_state(QWidget* window, bool add, const char* first, const char* second = nullptr) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    if (c == nullptr) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window->winId());
    message.type = intern_atom(c, "_NET_WM_STATE");
    message.data.data32[0] = add ? 1 : 0;
    message.data.data32[1] = intern_atom(c, first);
    message.data.data32[2] = second != nullptr ? intern_atom(c, second) : xcb_atom_t{XCB_ATOM_NONE};
    message.data.data32[3] = 1;  // from an application
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

}  // namespace

std::vector<QRect> desktop_monitors(double ratio) {
    std::vector<QRect> rectangles;
    if (qGuiApp != nullptr && qGuiApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr) {
        try {
            const remote::media::X11Connection connection("");
            for (const remote::media::X11Monitor& monitor : remote::media::read_x11_monitors(connection)) {
                const auto& r = monitor.rectangle;
                const double scale = ratio > 0 ? ratio : 1.0;
                rectangles.emplace_back(
                    QPoint(static_cast<int>(r.left / scale), static_cast<int>(r.top / scale)),
                    QSize(static_cast<int>((r.right - r.left) / scale), static_cast<int>((r.bottom - r.top) / scale)));
            }
        } catch (const std::exception&) {
            rectangles.clear();
        }
    }
    if (rectangles.empty() && qGuiApp != nullptr) {
        for (const QScreen* screen : QGuiApplication::screens()) rectangles.push_back(screen->geometry());
    }
    return rectangles;
}

WindowPresentation::WindowPresentation(QWidget* window, MonitorSource monitors)
    : window_(window), monitors_(std::move(monitors)) {
    if (window == nullptr) throw std::invalid_argument("Presentation requires an existing window");
    if (!monitors_)
        monitors_ = [this] { return desktop_monitors(window_ != nullptr ? window_->devicePixelRatioF() : 1.0); };
}

QRect WindowPresentation::monitor_for(const QRect& window, const std::vector<QRect>& monitors) {
    QRect best;
    long long best_area = 0;
    for (const QRect& monitor : monitors) {
        const QRect shared = monitor.intersected(window);
        const long long area = shared.isEmpty() ? 0 : static_cast<long long>(shared.width()) * shared.height();
        if (area > best_area) {
            best_area = area;
            best = monitor;
        }
    }
    if (best_area > 0) return best;
    long long nearest = std::numeric_limits<long long>::max();
    for (const QRect& monitor : monitors) {
        const long long d = distance_squared(monitor, window);
        if (d < nearest) {
            nearest = d;
            best = monitor;
        }
    }
    return best;
}

void WindowPresentation::set_fullscreen(bool enabled) {
    if (enabled == fullscreen_) return;
    QWidget* window = window_.data();
    if (window == nullptr) throw std::invalid_argument("Presentation requires an existing window");
    const bool visible = window->isVisible();
    if (enabled) {
        const QRect monitor = monitor_for(window->frameGeometry(), monitors_());
        if (monitor.isEmpty()) throw std::runtime_error("Read fullscreen monitor bounds");
        saved_flags_ = window->windowFlags();
        // A fullscreen state here is not one to come back to: without a
        // window manager Qt reads the window's _NET_WM_STATE back after the
        // fact and can report the fullscreen of an earlier entry once it was
        // left, and the normal geometry Qt keeps for it is then stale; under
        // one, its answer to an earlier request can still be on its way. The
        // window comes back as it is shown now.
        saved_state_ = window->windowState() & ~Qt::WindowFullScreen;
        saved_geometry_ = saved_state_.testFlag(Qt::WindowMaximized) ? window->normalGeometry() : window->geometry();
        managed_ = window_manager_fullscreen();
        if (managed_) {
            // The window manager takes the frame off and lays the window over
            // the monitor that holds most of it, and answers in its own time.
            // The window stays mapped: changing its flags would hide it and
            // show it again, and a window shown again while the window
            // manager has not yet let go of it can come back in the state it
            // had (a fullscreen the window manager keeps while Qt thinks it
            // left) or framed at a place shifted by its frame.
            window->setWindowState((saved_state_ & ~Qt::WindowMinimized) | Qt::WindowFullScreen);
            request_wm_state(window, true, "_NET_WM_STATE_FULLSCREEN");
            fullscreen_ = true;
            return;
        }
        // Changing the flags hides a shown window; it is shown again below.
        window->setWindowFlags(saved_flags_ | Qt::FramelessWindowHint);
        // Moving a window clears its maximised and fullscreen states: the
        // geometry goes first.
        window->setGeometry(monitor);
        window->setWindowState((saved_state_ & ~(Qt::WindowMaximized | Qt::WindowMinimized)) | Qt::WindowFullScreen);
        if (visible) show_again(window);
        fullscreen_ = true;
        return;
    }
    if (managed_) {
        // Requests reach the window manager in the order they are made: it
        // leaves fullscreen first, then takes the old geometry (the place of
        // the window itself: Qt asks for static gravity, the frame goes
        // around it), then the maximised state when there was one.
        window->setWindowState(Qt::WindowNoState);
        request_wm_state(window, false, "_NET_WM_STATE_FULLSCREEN");
        window->setGeometry(saved_geometry_);
        window->setWindowState(saved_state_);
        if (saved_state_.testFlag(Qt::WindowMaximized))
            request_wm_state(window, true, "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT");
        fullscreen_ = false;
        return;
    }
    window->setWindowFlags(saved_flags_);
    window->setWindowState(Qt::WindowNoState);
    window->setGeometry(saved_geometry_);
    window->setWindowState(saved_state_);
    if (visible) show_again(window);
    fullscreen_ = false;
}

}  // namespace runner
