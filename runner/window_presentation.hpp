#pragma once
// The fullscreen state of the main window. Entering makes the window
// frameless and lays it over the whole rectangle of the monitor that holds
// most of it (the nearest one when it lies on none), and also asks the window
// manager for the fullscreen state; without a window manager the frameless
// geometry alone is what the user sees. Leaving restores the window flags,
// the window state (a maximised window comes back maximised) and the normal
// geometry taken when fullscreen was entered.

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <vector>

namespace runner {

class WindowPresentation {
public:
    // The monitors' rectangles in the window's coordinates.
    using MonitorSource = std::function<std::vector<QRect>()>;

    // Throws std::invalid_argument "Presentation requires an existing window"
    // for a null window. Without a source the RandR monitors of the window's
    // X display are used (Qt's screens off X).
    explicit WindowPresentation(QWidget* window, MonitorSource monitors = {});

    bool is_fullscreen() const { return fullscreen_; }
    // Enters or leaves fullscreen; nothing when the window is already in the
    // asked state.
    void set_fullscreen(bool enabled);

    // The rectangle among `monitors` that holds the largest part of `window`,
    // else the one nearest to it; an empty rectangle without monitors.
    static QRect monitor_for(const QRect& window, const std::vector<QRect>& monitors);

private:
    QPointer<QWidget> window_;
    MonitorSource monitors_;
    bool fullscreen_ = false;
    Qt::WindowFlags saved_flags_;
    Qt::WindowStates saved_state_;
    QRect saved_geometry_;  // the normal geometry
};

// The RandR monitors of the default X display, scaled to device-independent
// pixels by `ratio`; Qt's screens when X cannot be read.
std::vector<QRect> desktop_monitors(double ratio);

}  // namespace runner
