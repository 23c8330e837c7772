#pragma once
// The viewer's input collector: turns the keyboard, mouse, wheel and
// trackpad input over the window that shows the remote screen into
// RcInputEvents for the host, while it is armed for a control generation the
// host still grants. Everything else stays with the local desktop.
//
// This part holds the rules and no window-system type: the window side feeds
// it small event records (positions in physical pixels of the view window)
// and answers the few questions in ViewerInputPlatform. While armed, the
// keyboard of the view window is grabbed, so every key reaches the collector
// by one path, the way a desktop-wide keyboard hook would.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "remote/common/input_event.hpp"

namespace remote::input {

class ViewerInputPlatform {
public:
    virtual ~ViewerInputPlatform() = default;
    // The main window is the active window of the desktop.
    virtual bool is_foreground() = 0;
    // A local Shift, Ctrl, Alt or Super key is down (the display's key state).
    virtual bool local_modifier_down() = 0;
    // The pointer in view-window coordinates, or none when it can't be read.
    struct Point {
        double x = 0;
        double y = 0;
    };
    virtual std::optional<Point> pointer_position() = 0;
    // Grabs the keyboard for the view window; throws std::runtime_error
    // "Cannot capture system shortcuts (X grab status N)" when refused.
    virtual void grab_keyboard() = 0;
    virtual void ungrab_keyboard() noexcept = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
};

// One key transition: its evdev code, and whether it came from this
// program's own injection. `time` is the window system's time of the event
// in milliseconds (0 when unknown); `repeat` marks the window system's own
// repeat of a key held down.
struct ViewerKey {
    bool down = false;
    std::uint16_t evdev = 0;
    bool injected = false;
    bool repeat = false;
    std::uint32_t time = 0;
};

struct ViewerMouse {
    enum class Kind : std::uint8_t { move, press, release, wheel, other, leave };
    Kind kind = Kind::move;
    double x = 0;  // view-window pixels
    double y = 0;
    std::int32_t button = 0;  // press/release: 1 left, 2 right, 3 middle, 0 any other
    std::int32_t delta = 0;   // wheel: 120 per notch; away from the user / to the right is positive
    bool horizontal = false;  // wheel axis
    bool injected = false;
    // Over the app's own controls drawn over the image: counts as off it.
    bool local = false;
    std::uint32_t time = 0;  // as ViewerKey::time
};

class ViewerInput {
public:
    using Sink = std::function<void(std::uint64_t control_generation, const RcInputEvent& event)>;
    using GrantCheck = std::function<bool(std::uint64_t control_generation)>;

    enum class TopLevelMessage : std::uint8_t { size, dpi_changed, app_deactivated };

    static constexpr std::chrono::milliseconds kTickPeriod{16};
    static constexpr std::chrono::milliseconds kHeartbeatPeriod{250};
    // Input that reaches the collector this much later than input has
    // reached it since arming waited in the window system's queue while this
    // thread was held; so did the input that comes with it before the next
    // tick. Of that input the repeats of a key held down are dropped, and the
    // pointer moves merge into the last of them, so that the host gets no
    // burst of what is long past. Presses, releases and buttons still go, in
    // their order.
    static constexpr std::chrono::milliseconds kLateInput{250};

    ViewerInput(ViewerInputPlatform& platform, Sink sink, GrantCheck grant_check);
    ~ViewerInput();
    ViewerInput(const ViewerInput&) = delete;
    ViewerInput& operator=(const ViewerInput&) = delete;

    void arm(std::uint64_t control_generation);
    void release() noexcept;
    void release_if_stale(bool granted, std::uint64_t control_generation) noexcept;
    void trackpad_move(std::uint64_t control_generation, double dx, double dy);
    void set_image_rect(double left, double top, double width, double height, bool fully_visible);
    void top_level_message(TopLevelMessage message) noexcept;

    // Window input; true when the collector took the input (it must not
    // reach the app). Never raise.
    bool key_event(const ViewerKey& key) noexcept;
    bool mouse_event(const ViewerMouse& mouse) noexcept;
    // The view window lost the keyboard focus, or its keyboard grab.
    void focus_lost() noexcept;
    void cancel_mode() noexcept;
    // The heartbeat timer, every kTickPeriod.
    void tick() noexcept;

    bool armed() const { return armed_; }
    // Since arming the pointer has been over the image: keys go to the host.
    bool pointer_inside() const { return pointer_inside_; }
    std::uint64_t control_generation() const { return generation_; }
    std::uint64_t ignored_tagged_messages() const { return ignored_tagged_; }
    const std::string& last_error() const { return last_error_; }

private:
    struct Image {
        double left = 0, top = 0, width = 0, height = 0;
        bool fully_visible = false;
        bool operator==(const Image&) const = default;
    };

    void send_event(const RcInputEvent& event);
    bool on_image(double x, double y) const;
    RcInputEvent mapped(std::uint32_t type, double x, double y) const;
    void send_pending_move();
    void send_pending_wheel();
    void fail(const char* text) noexcept;
    bool handle_mouse(const ViewerMouse& mouse);
    bool handle_key(const ViewerKey& key);
    bool key_held(std::uint16_t left, std::uint16_t right) const;
    void install_grab();
    void remove_grab() noexcept;
    // Whether input of that window-system time is late (kLateInput), or
    // comes before the tick after late input; learns the shortest delay seen.
    bool late(std::uint32_t time);

    ViewerInputPlatform& platform_;
    Sink sink_;
    GrantCheck grant_check_;
    Image image_;
    bool armed_ = false;
    bool pointer_inside_ = false;
    bool rearm_on_click_ = false;
    bool click_pending_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t ignored_tagged_ = 0;
    std::optional<RcInputEvent> pending_move_;
    // Wheel steps of one axis summed until the next tick sends them, the way
    // pointer moves are merged: a long burst costs one event per tick.
    std::optional<RcInputEvent> pending_wheel_;
    double wheel_rest_x_ = 0;
    double wheel_rest_y_ = 0;
    std::chrono::steady_clock::time_point last_heartbeat_{};
    std::chrono::steady_clock::time_point last_move_{};
    std::chrono::steady_clock::time_point last_wheel_{};
    std::string last_error_;
    std::array<bool, 768> keys_{};  // by evdev code
    // Local steady milliseconds less the window-system time, as 32-bit
    // numbers that wrap: the least seen since arming.
    std::optional<std::uint32_t> least_delay_;
    bool catching_up_ = false;  // late input came since the last tick
    bool grabbed_ = false;
};

}  // namespace remote::input
