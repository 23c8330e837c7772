#include "runner/window_presentation.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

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
    if (handle == nullptr || QGuiApplication::focusWindow() != handle || QApplication::activeWindow() == window)
        return;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QApplication::setActiveWindow(window);
    QT_WARNING_POP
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
                rectangles.emplace_back(QPoint(static_cast<int>(r.left / scale), static_cast<int>(r.top / scale)),
                                        QSize(static_cast<int>((r.right - r.left) / scale),
                                              static_cast<int>((r.bottom - r.top) / scale)));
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
    if (!monitors_) monitors_ = [this] { return desktop_monitors(window_ != nullptr ? window_->devicePixelRatioF() : 1.0); };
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
        // left, and the normal geometry Qt keeps for it is then stale. The
        // window comes back as it is shown now.
        saved_state_ = window->windowState() & ~Qt::WindowFullScreen;
        saved_geometry_ = saved_state_.testFlag(Qt::WindowMaximized) ? window->normalGeometry() : window->geometry();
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
    window->setWindowFlags(saved_flags_);
    window->setWindowState(Qt::WindowNoState);
    window->setGeometry(saved_geometry_);
    window->setWindowState(saved_state_);
    if (visible) show_again(window);
    fullscreen_ = false;
}

}  // namespace runner
