#include "remote/input/viewer_input.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "remote/input/scan_codes.hpp"

namespace remote::input {

namespace {

// evdev codes of the keys the collector looks at itself.
constexpr std::uint16_t kEsc = 1;
constexpr std::uint16_t kLeftCtrl = 29;
constexpr std::uint16_t kRightCtrl = 97;
constexpr std::uint16_t kLeftShift = 42;
constexpr std::uint16_t kRightShift = 54;
constexpr std::uint16_t kLeftAlt = 56;
constexpr std::uint16_t kRightAlt = 100;
constexpr std::uint16_t kLeftMeta = 125;
constexpr std::uint16_t kRightMeta = 126;
constexpr std::uint16_t kL = 38;
constexpr std::uint16_t kF10 = 68;
constexpr std::uint16_t kEnd = 107;
constexpr std::uint16_t kPause = 119;

constexpr std::int32_t kWheelLimit = 1200;

// The viewer owning the keyboard grab on this thread.
thread_local const ViewerInput* t_grab_owner = nullptr;

}  // namespace

ViewerInput::ViewerInput(ViewerInputPlatform& platform, Sink sink, GrantCheck grant_check)
    : platform_(platform), sink_(std::move(sink)), grant_check_(std::move(grant_check)) {}

ViewerInput::~ViewerInput() { release(); }

void ViewerInput::send_event(const RcInputEvent& event) {
    if (!armed_) return;
    if (grant_check_(generation_)) {
        sink_(generation_, event);
    } else {
        release();
    }
}

bool ViewerInput::on_image(double x, double y) const {
    return image_.fully_visible && x >= image_.left && x < image_.left + image_.width && y >= image_.top &&
           y < image_.top + image_.height;
}

RcInputEvent ViewerInput::mapped(std::uint32_t type, double x, double y) const {
    auto norm = [](double offset, double extent) {
        const double unit = extent > 1 ? std::clamp(offset / (extent - 1), 0.0, 1.0) : 0.0;
        return static_cast<std::int32_t>(std::round(unit * 65535.0));
    };
    return {type, norm(x - image_.left, image_.width), norm(y - image_.top, image_.height), 0, 0};
}

void ViewerInput::send_pending_move() {
    if (!pending_move_) return;
    const RcInputEvent move = *pending_move_;
    pending_move_.reset();
    last_move_ = platform_.now();
    send_event(move);
}

void ViewerInput::send_pending_wheel() {
    if (!pending_wheel_) return;
    const RcInputEvent wheel = *pending_wheel_;
    pending_wheel_.reset();
    last_wheel_ = platform_.now();
    send_event(wheel);
}

void ViewerInput::install_grab() {
    if (grabbed_) return;
    if (t_grab_owner != nullptr && t_grab_owner != this)
        throw std::logic_error("Another viewer owns the keyboard hook");
    platform_.grab_keyboard();
    grabbed_ = true;
    t_grab_owner = this;
}

void ViewerInput::remove_grab() noexcept {
    if (grabbed_) platform_.ungrab_keyboard();
    grabbed_ = false;
    if (t_grab_owner == this) t_grab_owner = nullptr;
}

bool ViewerInput::late(std::uint32_t time) {
    if (time == 0) return catching_up_;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(platform_.now().time_since_epoch());
    const std::uint32_t delay = static_cast<std::uint32_t>(now.count()) - time;
    if (!least_delay_ || static_cast<std::int32_t>(delay - *least_delay_) < 0) least_delay_ = delay;
    if (static_cast<std::int32_t>(delay - *least_delay_) > kLateInput.count()) catching_up_ = true;
    return catching_up_;
}

void ViewerInput::arm(std::uint64_t control_generation) {
    if (!image_.fully_visible || image_.width < 2 || image_.height < 2)
        throw std::logic_error("Show the entire remote image before enabling input");
    if (!grant_check_(control_generation)) throw std::logic_error("The host has not granted this control request");
    if (!platform_.is_foreground()) throw std::logic_error("Focus the viewer before enabling input");
    if (platform_.local_modifier_down())
        throw std::logic_error("Release local modifier keys before enabling remote input");
    release();
    install_grab();
    generation_ = control_generation;
    armed_ = true;
    pointer_inside_ = false;
    last_error_.clear();
    least_delay_.reset();
    catching_up_ = false;
    last_heartbeat_ = last_move_ = platform_.now();
    send_event({kInputHeartbeat, 0, 0, 0, 0});
}

void ViewerInput::release() noexcept {
    const bool was_armed = armed_;
    armed_ = false;
    pointer_inside_ = false;
    rearm_on_click_ = false;
    click_pending_ = false;
    pending_move_.reset();
    pending_wheel_.reset();
    keys_.fill(false);
    wheel_rest_x_ = wheel_rest_y_ = 0;
    remove_grab();
    if (!was_armed) return;
    try {
        sink_(generation_, {kInputReleaseAll, 0, 0, 0, 0});
    } catch (const std::exception& e) {
        last_error_ = e.what();
    }
}

void ViewerInput::focus_lost() noexcept {
    const bool rearm = armed_ || rearm_on_click_;
    release();
    rearm_on_click_ = rearm;
}

void ViewerInput::cancel_mode() noexcept { release(); }

void ViewerInput::fail(const char* text) noexcept {
    last_error_ = text;
    release();
}

void ViewerInput::release_if_stale(bool granted, std::uint64_t control_generation) noexcept {
    if ((armed_ || rearm_on_click_) && (!granted || control_generation != generation_)) release();
}

void ViewerInput::set_image_rect(double left, double top, double width, double height, bool fully_visible) {
    if (!std::isfinite(left) || !std::isfinite(top) || !std::isfinite(width) || !std::isfinite(height) || width < 0 ||
        height < 0)
        throw std::invalid_argument("Invalid viewer image rectangle");
    const Image next{left, top, width, height, fully_visible};
    if (next == image_) return;
    release();
    image_ = next;
}

void ViewerInput::top_level_message(TopLevelMessage message) noexcept {
    switch (message) {
    case TopLevelMessage::size:
    case TopLevelMessage::dpi_changed: release(); break;
    case TopLevelMessage::app_deactivated: focus_lost(); break;
    }
}

void ViewerInput::tick() noexcept {
    catching_up_ = false;
    if (!armed_) return;
    try {
        if (!platform_.is_foreground()) {
            focus_lost();
            return;
        }
        send_pending_wheel();
        send_pending_move();
        const auto now = platform_.now();
        if (armed_ && now - last_heartbeat_ >= kHeartbeatPeriod) {
            last_heartbeat_ = now;
            send_event({kInputHeartbeat, 0, 0, 0, 0});
        }
    } catch (const std::exception& e) {
        last_error_ = e.what();
        release();
    }
}

void ViewerInput::trackpad_move(std::uint64_t control_generation, double dx, double dy) {
    if (!armed_ || control_generation != generation_) return;
    if (!grant_check_(generation_)) {
        release();
        return;
    }
    if (!platform_.is_foreground()) {
        focus_lost();
        return;
    }
    if (!std::isfinite(dx) || !std::isfinite(dy)) throw std::invalid_argument("Invalid trackpad movement");
    const std::optional<ViewerInputPlatform::Point> pointer = platform_.pointer_position();
    if (!pointer) throw std::runtime_error("Cannot map the trackpad pointer to the remote image");
    if (!on_image(pointer->x, pointer->y)) {
        if (pointer_inside_) focus_lost();
        return;
    }
    pointer_inside_ = true;
    pending_move_.reset();
    send_pending_wheel();
    if (!armed_) return;
    auto scroll = [&](double delta, double& rest, std::int32_t horizontal) {
        const double value = std::clamp(delta, double(-kWheelLimit), double(kWheelLimit)) + rest;
        const double whole = std::trunc(value);
        rest = value - whole;
        if (whole != 0) {
            RcInputEvent event = mapped(kInputWheel, pointer->x, pointer->y);
            event.c = static_cast<std::int32_t>(whole);
            event.d = horizontal;
            send_event(event);
        }
    };
    scroll(-dx, wheel_rest_x_, 1);
    if (armed_) scroll(dy, wheel_rest_y_, 0);
}

bool ViewerInput::mouse_event(const ViewerMouse& mouse) noexcept {
    try {
        return handle_mouse(mouse);
    } catch (const std::exception& e) {
        last_error_ = e.what();
        release();
        return false;
    }
}

bool ViewerInput::handle_mouse(const ViewerMouse& m) {
    using Kind = ViewerMouse::Kind;
    if (m.injected && m.kind != Kind::leave) {
        ++ignored_tagged_;
        return true;
    }
    if (!armed_) {
        if (!rearm_on_click_) return false;
        if (m.kind == Kind::leave) {
            click_pending_ = false;
            return false;
        }
        const bool left = m.button == 1;
        auto may_rearm = [&] {
            return !m.local && on_image(m.x, m.y) && grant_check_(generation_) && platform_.is_foreground();
        };
        if (m.kind == Kind::press && left && may_rearm()) {
            click_pending_ = true;
            return true;
        }
        if (m.kind == Kind::release && left && click_pending_) {
            click_pending_ = false;
            if (may_rearm()) {
                arm(generation_);
                pointer_inside_ = true;
            }
            return true;
        }
        return false;
    }
    if (m.kind == Kind::leave) {
        if (pointer_inside_) focus_lost();
        return false;
    }
    if (m.local || !on_image(m.x, m.y)) {
        if (pointer_inside_) focus_lost();
        return false;
    }
    pointer_inside_ = true;
    switch (m.kind) {
    case Kind::move: {
        send_pending_wheel();  // the scroll happened where the pointer was then
        pending_move_ = mapped(kInputPointerMove, m.x, m.y);
        // A late move waits for the tick, by which the moves queued with it
        // have merged into the last.
        if (!late(m.time) && platform_.now() - last_move_ >= kTickPeriod) send_pending_move();
        return true;
    }
    case Kind::wheel: {
        pending_move_.reset();
        const std::int32_t delta = std::clamp(m.delta, -kWheelLimit, kWheelLimit);
        if (delta == 0) return true;
        RcInputEvent event = mapped(kInputWheel, m.x, m.y);
        event.d = m.horizontal ? 1 : 0;
        if (pending_wheel_ && pending_wheel_->d != event.d) send_pending_wheel();
        if (!armed_) return true;
        std::int32_t sum = delta + (pending_wheel_ ? pending_wheel_->c : 0);
        pending_wheel_.reset();
        if (sum > kWheelLimit || sum < -kWheelLimit) {
            // A full step goes at once; the rest waits for the next tick.
            RcInputEvent full = event;
            full.c = sum > 0 ? kWheelLimit : -kWheelLimit;
            sum -= full.c;
            last_wheel_ = platform_.now();
            send_event(full);
            if (!armed_) return true;
        }
        if (sum != 0) {
            event.c = sum;
            pending_wheel_ = event;
        }
        if (platform_.now() - last_wheel_ >= kTickPeriod) send_pending_wheel();
        return true;
    }
    case Kind::press:
    case Kind::release: {
        late(m.time);  // goes whatever its delay; learnt from
        if (m.button < 1 || m.button > 3) return true;
        pending_move_.reset();
        send_pending_wheel();
        if (!armed_) return true;
        RcInputEvent event = mapped(kInputButton, m.x, m.y);
        event.c = m.button;
        event.d = m.kind == Kind::press ? 1 : 0;
        send_event(event);
        return true;
    }
    default: return true;
    }
}

bool ViewerInput::key_held(std::uint16_t left, std::uint16_t right) const { return keys_[left] || keys_[right]; }

bool ViewerInput::key_event(const ViewerKey& key) noexcept {
    try {
        return handle_key(key);
    } catch (const std::exception& e) {
        last_error_ = e.what();
        release();
        return true;
    }
}

bool ViewerInput::handle_key(const ViewerKey& key) {
    if (key.injected) {
        ++ignored_tagged_;
        return true;
    }
    if (!armed_ || !pointer_inside_) return false;
    if (!grant_check_(generation_)) {
        release();
        return false;
    }
    if (!platform_.is_foreground()) {
        focus_lost();
        return false;
    }
    // The window system's repeats of a key held through a hold of this
    // thread: the host has the key down already, and repeats it itself.
    const bool held = key.evdev < keys_.size() && keys_[key.evdev];
    if (late(key.time) && (key.repeat || (key.down && held))) return true;
    // A scroll waiting for the tick goes before the key (Ctrl+wheel zooms).
    send_pending_wheel();
    if (!armed_) return false;
    if (key.evdev < keys_.size()) keys_[key.evdev] = key.down;
    if (key.down) {
        const bool ctrl = key_held(kLeftCtrl, kRightCtrl);
        const bool alt = key_held(kLeftAlt, kRightAlt);
        const bool shift = key_held(kLeftShift, kRightShift);
        const bool meta = key_held(kLeftMeta, kRightMeta);
        if (key.evdev == kF10 && ctrl && alt && shift) {
            release();  // the local escape: nothing is sent
            return true;
        }
        std::int32_t combination = 0;
        if (key.evdev == kEnd && ctrl && alt)
            combination = 1;
        else if (key.evdev == kL && meta)
            combination = 2;
        else if (key.evdev == kEsc && ctrl && shift)
            combination = 3;
        if (combination != 0) {
            send_event({kInputSystemKeys, combination, 0, 0, 0});
            release();
            return true;
        }
    }
    const std::uint32_t index = key.evdev == kPause ? 0 : key_index_from_evdev(key.evdev);
    const std::uint32_t scan = index & 127;
    if (scan == 0) {
        fail("This key requires an unsupported keyboard scan sequence");
        return true;
    }
    send_event(
        {kInputKey, static_cast<std::int32_t>(scan), static_cast<std::int32_t>(index >> 7), key.down ? 1 : 0, 0});
    return true;
}

}  // namespace remote::input
