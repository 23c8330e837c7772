#include "runner/viewer_input_adapter.hpp"

#include <xcb/xcb.h>

#include <QApplication>
#include <QCursor>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote/input/scan_codes.hpp"
#include "runner/injected_input_detector.hpp"
#include "toolkit/engine.hpp"

namespace runner {

namespace {

using remote::input::ViewerInput;
using remote::input::ViewerKey;
using remote::input::ViewerMouse;

bool injected(const QInputEvent& event) {
    const InjectedInputDetector* detector = InjectedInputDetector::instance();
    return detector != nullptr && detector->is_injected(event);
}

std::int32_t session_button(Qt::MouseButton button) {
    switch (button) {
    case Qt::LeftButton: return 1;
    case Qt::RightButton: return 2;
    case Qt::MiddleButton: return 3;
    default: return 0;
    }
}

}  // namespace

ViewerInputAdapter::ViewerInputAdapter(QWidget* view, remote::InputForwarder sink, remote::InputControlHeld held,
                                       Clock clock)
    : view_(view), clock_(std::move(clock)), keeper_(std::move(sink), held) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    QWidget* top = view->window();
    x_window_ = static_cast<std::uint32_t>(top->winId());  // makes the native window
    window_ = top->windowHandle();
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) connection_ = x11->connection();
    remote::input::ViewerInputPlatform& platform = *this;
    input_ = std::make_unique<ViewerInput>(
        platform, [this](std::uint64_t generation, const RcInputEvent& event) { keeper_.send(generation, event); },
        [held = std::move(held)](std::uint64_t generation) { return held() == generation; });
    window_->installEventFilter(this);
    connect(window_, &QWindow::screenChanged, this,
            [this] { input_->top_level_message(ViewerInput::TopLevelMessage::dpi_changed); });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) input_->top_level_message(ViewerInput::TopLevelMessage::app_deactivated);
    });
    connect(&heartbeat_, &QTimer::timeout, this, [this] { input_->tick(); });
    heartbeat_.start(ViewerInput::kTickPeriod);
    if (connection_ != nullptr) QCoreApplication::instance()->installNativeEventFilter(this);
}

ViewerInputAdapter::~ViewerInputAdapter() {
    heartbeat_.stop();
    input_.reset();  // releases input and the grab
    if (connection_ != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
    if (window_ != nullptr) window_->removeEventFilter(this);
}

void ViewerInputAdapter::arm(std::uint64_t generation) {
    input_->arm(generation);
    if (view_ == nullptr) return;
    const QPointF at = view_->window()->mapFromGlobal(QPointF(QCursor::pos(view_->screen())));
    if (!view_->window()->rect().contains(at.toPoint())) return;
    const Point p = to_view(at);
    ViewerMouse still;
    still.kind = ViewerMouse::Kind::move;
    still.x = p.x;
    still.y = p.y;
    still.local = local_at(at);
    input_->mouse_event(still);
}

bool ViewerInputAdapter::keys_await_pointer() const { return input_->armed() && !input_->pointer_inside(); }

ViewerInputAdapter::Point ViewerInputAdapter::to_view(const QPointF& window_position) const {
    const QPointF local = view_->mapFrom(view_->window(), window_position);
    const double ratio = window_ != nullptr ? window_->devicePixelRatio() : 1.0;
    return {local.x() * ratio, local.y() * ratio};
}

bool ViewerInputAdapter::local_at(const QPointF& window_position) const {
    for (QWidget* widget = view_->window()->childAt(window_position.toPoint()); widget != nullptr;
         widget = widget->parentWidget()) {
        if (widget->property(toolkit::kLocalInputProperty).toBool()) return true;
    }
    return false;
}

bool ViewerInputAdapter::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || view_ == nullptr) return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto& key = static_cast<const QKeyEvent&>(*event);
        const std::uint32_t code = key.nativeScanCode();
        const auto evdev = static_cast<std::uint16_t>(
            code >= remote::input::kXKeycodeOffset ? code - remote::input::kXKeycodeOffset : 0);
        return input_->key_event(ViewerKey{event->type() == QEvent::KeyPress, evdev, injected(key), key.isAutoRepeat(),
                                           static_cast<std::uint32_t>(key.timestamp())});
    }
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        const auto& mouse = static_cast<const QMouseEvent&>(*event);
        const Point p = to_view(mouse.position());
        ViewerMouse m;
        m.kind = event->type() == QEvent::MouseMove            ? ViewerMouse::Kind::move
                 : event->type() == QEvent::MouseButtonPress   ? ViewerMouse::Kind::press
                 : event->type() == QEvent::MouseButtonRelease ? ViewerMouse::Kind::release
                                                               : ViewerMouse::Kind::other;
        m.x = p.x;
        m.y = p.y;
        m.button = session_button(mouse.button());
        m.injected = injected(mouse);
        m.local = local_at(mouse.position());
        m.time = static_cast<std::uint32_t>(mouse.timestamp());
        return input_->mouse_event(m);
    }
    case QEvent::Wheel: {
        const auto& wheel = static_cast<const QWheelEvent&>(*event);
        const Point p = to_view(wheel.position());
        const bool tagged = injected(wheel);
        const bool local = local_at(wheel.position());
        bool taken = false;
        // One event per moved axis. Qt's horizontal angle is positive to the
        // left; the session's is positive to the right.
        if (wheel.angleDelta().y() != 0)
            taken |= input_->mouse_event(
                {ViewerMouse::Kind::wheel, p.x, p.y, 0, wheel.angleDelta().y(), false, tagged, local});
        if (wheel.angleDelta().x() != 0)
            taken |= input_->mouse_event(
                {ViewerMouse::Kind::wheel, p.x, p.y, 0, -wheel.angleDelta().x(), true, tagged, local});
        return taken;
    }
    case QEvent::Leave: input_->mouse_event({ViewerMouse::Kind::leave}); return false;
    case QEvent::FocusOut:
        // The focus went to a popup of this app (a toolbar menu): the app's
        // own UI, not a loss of focus.
        if (static_cast<const QFocusEvent&>(*event).reason() == Qt::PopupFocusReason) return false;
        input_->focus_lost();
        return false;
    case QEvent::Resize: input_->top_level_message(ViewerInput::TopLevelMessage::size); return false;
    default: return false;
    }
}

bool ViewerInputAdapter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (!x_grabbed_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t response = event->response_type & 0x7F;
    if (response != XCB_FOCUS_OUT && response != XCB_FOCUS_IN) return false;
    const auto* focus = reinterpret_cast<const xcb_focus_in_event_t*>(event);
    if (focus->event != x_window_) return false;
    // Our own ungrabs send the same focus events as the end of a grab, and a
    // busy event loop may handle them only after a newer grab is in place:
    // only an event the server made after the current grab's request tells
    // about this grab.
    const auto since_grab = static_cast<std::int32_t>(event->full_sequence - grab_sequence_);
    if (focus->mode == XCB_NOTIFY_MODE_GRAB && response == XCB_FOCUS_OUT && since_grab > 0) {
        // While we hold the grab only this client can take it: one of the
        // app's popups (a menu) grabbed for itself.
        lent_to_popup_ = true;
        return false;
    }
    if (focus->mode != XCB_NOTIFY_MODE_UNGRAB || since_grab < 0) return false;
    if (lent_to_popup_) {
        // The popup's grab ended. With the focus back on our window and no
        // popup left, the grab is ours again.
        if (response == XCB_FOCUS_IN && QApplication::activePopupWidget() == nullptr) take_back_grab();
        return false;
    }
    // The server ended our grab (the window became unviewable).
    x_grabbed_ = false;
    input_->cancel_mode();
    return false;
}

void ViewerInputAdapter::take_back_grab() noexcept {
    lent_to_popup_ = false;
    if (!is_foreground()) {
        x_grabbed_ = false;
        input_->focus_lost();
        return;
    }
    if (take_x_grab() != XCB_GRAB_STATUS_SUCCESS) {
        x_grabbed_ = false;
        input_->cancel_mode();
    }
}

bool ViewerInputAdapter::is_foreground() { return view_ != nullptr && view_->window()->isActiveWindow(); }

bool ViewerInputAdapter::local_modifier_down() {
    if (connection_ == nullptr) {
        return (QGuiApplication::queryKeyboardModifiers() &
                (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    }
    auto* reply = xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr);
    if (reply == nullptr) return false;
    bool down = false;
    // Shift, Ctrl, Alt and Super, left and right, by evdev code.
    for (const std::uint32_t evdev : {42u, 54u, 29u, 97u, 56u, 100u, 125u, 126u}) {
        const std::uint32_t keycode = evdev + remote::input::kXKeycodeOffset;
        if (reply->keys[keycode / 8] & (1u << (keycode % 8))) down = true;
    }
    std::free(reply);
    return down;
}

std::optional<ViewerInputAdapter::Point> ViewerInputAdapter::pointer_position() {
    if (view_ == nullptr || QGuiApplication::primaryScreen() == nullptr) return std::nullopt;
    const QPointF global = QCursor::pos(view_->screen());
    return to_view(view_->window()->mapFromGlobal(global));
}

void ViewerInputAdapter::grab_keyboard() {
    if (connection_ == nullptr) {
        if (view_ != nullptr) view_->window()->grabKeyboard();
        return;
    }
    const int status = take_x_grab();
    if (status != XCB_GRAB_STATUS_SUCCESS)
        throw std::runtime_error("Cannot capture system shortcuts (X grab status " + std::to_string(status) + ")");
}

int ViewerInputAdapter::take_x_grab() {
    xcb_generic_error_t* error = nullptr;
    const xcb_grab_keyboard_cookie_t cookie =
        xcb_grab_keyboard(connection_, 1, x_window_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    auto* reply = xcb_grab_keyboard_reply(connection_, cookie, &error);
    const int status = reply != nullptr ? reply->status : (error != nullptr ? error->error_code : -1);
    std::free(reply);
    std::free(error);
    if (status != XCB_GRAB_STATUS_SUCCESS) return status;
    grab_sequence_ = cookie.sequence;
    x_grabbed_ = true;
    lent_to_popup_ = false;
    return status;
}

void ViewerInputAdapter::ungrab_keyboard() noexcept {
    if (connection_ == nullptr) {
        if (view_ != nullptr) view_->window()->releaseKeyboard();
        return;
    }
    x_grabbed_ = false;
    // A popup of the app holds the grab now: it is the popup's to end.
    if (std::exchange(lent_to_popup_, false)) return;
    // Checked: when release returns, another client can grab at once.
    const xcb_void_cookie_t cookie = xcb_ungrab_keyboard_checked(connection_, XCB_CURRENT_TIME);
    std::free(xcb_request_check(connection_, cookie));
}

std::chrono::steady_clock::time_point ViewerInputAdapter::now() { return clock_(); }

}  // namespace runner
