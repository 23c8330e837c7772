#pragma once
// The one top-level window of ombrix: it hosts the engine's view of the app,
// owns the bridge that serves the app's channels (the session bridge in
// normal mode, the preview bridge in preview mode) and, in normal mode, the
// desktop shell. Closing hides it to the notification area; quitting runs
// the ordered shut-down: the bridge closes (possibly finishing on another
// thread), then the shell, the bridge and the engine are destroyed in that
// order and the window reports that it is gone.

#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>

#include "toolkit/engine.hpp"

namespace runner {

class DesktopShell;
class FrameFit;

// What the window needs of a bridge: closing with a completion callback that
// runs exactly once, on any thread.
class WindowBridge {
public:
    virtual ~WindowBridge() = default;
    virtual void close(std::function<void()> closed) = 0;
    // The process ends now without its event loop (the display is gone): stop
    // the bridge's work and write its reports, on the GUI thread, touching
    // neither windows nor the display. Nothing else of the bridge is used
    // afterwards. A bridge without work of its own does nothing.
    virtual void stop_at_exit() {}
    // A session is under way (being set up or running): closing the window
    // leaves it going.
    virtual bool session_running() const { return false; }
};

class UiWindow final : public QWidget {
public:
    using BridgeFactory = std::function<std::unique_ptr<WindowBridge>(toolkit::PluginRegistrar& registrar,
                                                                      QWidget* main_window, QWidget* view)>;
    struct Options {
        bool preview = false;
        bool background = false;
        BridgeFactory bridge;                // none: the window closes for real at once
        std::function<void()> on_destroyed;  // the window is gone (quit the loop)
        // The window is on the screen (exposed), or hid to the tray, after
        // the first frame.
        std::function<void()> on_first_frame;
    };

    UiWindow(toolkit::Project project, Options options);
    ~UiWindow() override;

    // The smallest client area the window can be given: every page of the
    // app fits it (the viewer's toolbar is the widest, at 960), and with its
    // frame it fits a 1280 x 720 screen.
    static constexpr QSize kMinimumSize{960, 600};
    // The minimum size bounded by the primary screen's available area with
    // the window manager's `frame` around it: on a smaller screen the window
    // stays on it.
    static QSize minimum_size(const QMargins& frame = {});

    // Where the window opens (its client area): 1280 x 900 bounded by the
    // primary screen's available area, 10 px in from its left, below the
    // connected bar's band at the top where there is room; all of it with
    // the window manager's `frame` around it.
    static QRect opening_geometry(const QMargins& frame = {});

    // Starts the engine and builds the bridge and the shell; false with the
    // reason on stderr when that fails. The window shows at the first frame.
    bool create();

    // Quits: the next close is a real one. Safe to call repeatedly.
    void request_quit();
    // The bridge finished closing; safe from any thread.
    void post_bridges_closed();
    // A second start asked for the window.
    void show_from_tray();
    // The process ends without its event loop: the bridge stops its work and
    // writes its reports; windows, shell and engine are left to the end of
    // the process.
    void stop_at_exit();

    DesktopShell* shell() const { return shell_.get(); }
    toolkit::Engine* engine() const { return engine_.get(); }
    bool quitting() const { return quitting_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_first_frame();
    // The window is on the screen: tells on_first_frame once.
    void exposed();
    void bridges_closed();
    void destroy_contents();

    toolkit::Project project_;
    Options options_;
    std::unique_ptr<toolkit::Engine> engine_;
    std::unique_ptr<WindowBridge> bridge_;
    std::unique_ptr<DesktopShell> shell_;
    std::unique_ptr<FrameFit> frame_fit_;
    bool close_requested_ = false;
    bool quitting_ = false;
    bool destroyed_ = false;
    bool awaiting_exposure_ = false;
};

}  // namespace runner
