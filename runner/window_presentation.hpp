#pragma once
// The fullscreen state of the main window. Under a window manager that
// keeps windows fullscreen (_NET_WM_STATE_FULLSCREEN), entering asks it for
// that state, and it takes the frame off and lays the window over the
// monitor that holds most of it; the window stays mapped throughout, so the
// window manager's answers come in the order of the requests and the last
// request is the state the window ends in. Without one, entering makes the
// window frameless and lays it over the whole rectangle of that monitor (the
// nearest one when it lies on none) itself. Leaving restores the window
// flags, the window state (a maximised window comes back maximised) and the
// normal geometry taken when fullscreen was entered.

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
    bool managed_ = false;  // entered through the window manager
};

// The RandR monitors of the default X display, scaled to device-independent
// pixels by `ratio`; Qt's screens when X cannot be read.
std::vector<QRect> desktop_monitors(double ratio);

}  // namespace runner
