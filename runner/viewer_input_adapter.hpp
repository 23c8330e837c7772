#pragma once
// The viewer input collector on Qt and X: an event filter on the main
// window's native window (every app widget's input passes there) feeds
// remote::input::ViewerInput; positions become physical pixels of the view
// widget, the unit of the viewport rectangle the app reports. While armed the
// main window grabs the X keyboard, so system shortcuts reach the collector.
// A popup of the app (a toolbar menu) takes that grab while it is open; it is
// the app's own UI, so input stays armed and the grab is taken back when the
// popup closes.
// Input that the injected-input detector calls ours is counted and dropped.
// The collector's events reach the sink through an InputHeartbeat, so the
// heartbeat goes on while a window change holds the main thread with nothing
// held down, and while the input is paused.
// The pointer over an app widget marked toolkit::kLocalInputProperty stays
// with the app, even over the image.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

#include "remote/common/runner_services.hpp"
#include "remote/input/input_heartbeat.hpp"
#include "remote/input/viewer_input.hpp"

class QWidget;
class QWindow;
struct xcb_connection_t;

namespace runner {

class ViewerInputAdapter final : public QObject,
                                 public QAbstractNativeEventFilter,
                                 private remote::input::ViewerInputPlatform {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `view` is the widget that shows the remote image, inside the main window;
    // `held` tells the generation the viewer holds control under.
    ViewerInputAdapter(QWidget* view, remote::InputForwarder sink, remote::InputControlHeld held, Clock clock = {});
    ~ViewerInputAdapter() override;
    ViewerInputAdapter(const ViewerInputAdapter&) = delete;
    ViewerInputAdapter& operator=(const ViewerInputAdapter&) = delete;

    remote::input::ViewerInput& input() { return *input_; }
    // Arms the collector for `generation`. A pointer that already rests on
    // the image (the click on the picture that resumed input) counts as seen
    // there, so the keys typed next reach the host without a move first.
    void arm(std::uint64_t generation);
    // Armed, and the pointer has not been over the image since arming: a
    // key typed now stays here. Said from the moment of arming, before the
    // person types a key that would be lost.
    bool keys_await_pointer() const;
    const remote::input::InputHeartbeat& heartbeat() const { return keeper_; }

    bool eventFilter(QObject* watched, QEvent* event) override;
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    bool is_foreground() override;
    bool local_modifier_down() override;
    std::optional<Point> pointer_position() override;
    void grab_keyboard() override;
    void ungrab_keyboard() noexcept override;
    // The X grab request; its status, XCB_GRAB_STATUS_SUCCESS when held.
    int take_x_grab();
    // The app's popup that held our grab closed with the focus on our window.
    void take_back_grab() noexcept;
    std::chrono::steady_clock::time_point now() override;

    Point to_view(const QPointF& window_position) const;
    // An app widget that keeps the pointer lies at that place of the window.
    bool local_at(const QPointF& window_position) const;

    QPointer<QWidget> view_;
    QPointer<QWindow> window_;
    Clock clock_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t x_window_ = 0;
    bool x_grabbed_ = false;
    std::uint32_t grab_sequence_ = 0;  // of the current grab's request, as xcb counts requests
    // A popup of this app holds the keyboard grab that is ours while armed.
    bool lent_to_popup_ = false;
    QTimer heartbeat_;
    remote::input::InputHeartbeat keeper_;  // outlives the collector, whose last release-all it carries
    std::unique_ptr<remote::input::ViewerInput> input_;
};

}  // namespace runner
