#pragma once
// The X server's view of the desktop: the root window is the virtual desktop
// and RandR 1.5 monitors are its displays. A monitor's name is the name of
// its RandR monitor atom ("DP-1", "HDMI-1", ...), its refresh rate comes from
// the mode of the CRTC that drives its first output.

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/common/runner_services.hpp"
#include "remote/media/display_enumeration.hpp"
#include "remote/media/display_info.hpp"
#include "remote/media/gpu_device.hpp"

namespace remote::media {

// One xcb connection, owned by the object that uses it from its own thread.
class X11Connection {
public:
    // `display_name` "" means $DISPLAY. Raises std::runtime_error "Connect to
    // X display failed (errno 111)" when the server can't be reached.
    explicit X11Connection(const std::string& display_name);
    ~X11Connection();
    X11Connection(X11Connection&& other) noexcept;
    X11Connection& operator=(X11Connection&& other) noexcept;
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const noexcept { return connection_; }
    const xcb_screen_t& screen() const noexcept { return *screen_; }
    xcb_window_t root() const noexcept { return screen_->root; }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// One RandR monitor.
struct X11Monitor {
    bool readable = true;  // false when its name could not be read
    std::u16string name;   // the monitor atom's name (Latin-1, one code unit a byte)
    DisplayInfo::Rect rectangle;
    bool primary = false;
    std::uint32_t output = 0;    // first RandR output; 0 for a monitor without one
    std::uint32_t rotation = 0;  // 1 identity, 2 by 90, 3 by 180, 4 by 270; 0 without a CRTC
    std::uint32_t refresh_hz = 0;
};

// The active RandR monitors of the connection's screen in the server's order.
// When the server marks none as primary, the monitor that holds the desktop
// origin (0, 0) counts as primary. Raises std::runtime_error "Read RandR
// monitors failed (errno N)" when RandR 1.5 is missing or the request fails.
std::vector<X11Monitor> read_x11_monitors(const X11Connection& connection);

// The root window's rectangle: (0, 0) to its size.
DisplayInfo::Rect x11_desktop_rectangle(const X11Connection& connection);

// The current refresh rate of a RandR output: dot clock over the mode's total
// size (doubled lines count twice, interlaced frames half), rounded; 0 when
// the output has no CRTC or mode, the mode has no timings, or the rate is not
// above 1. Raises nothing.
std::uint32_t x11_output_refresh_rate(const X11Connection& connection, std::uint32_t output) noexcept;

// The RandR monitors as a MonitorSource for enumerate_displays.
class X11MonitorSource final : public MonitorSource {
public:
    explicit X11MonitorSource(std::string display_name) : display_name_(std::move(display_name)) {}
    bool for_each_monitor(const std::function<bool(const MonitorEntry&)>& visit) override;

private:
    std::string display_name_;
};

// The display a capture device is opened for.
struct DisplayOutput {
    std::string x_display;     // "" for $DISPLAY
    X11Monitor monitor;
    DisplayInfo::Rect desktop;  // the root window
};

// The attached monitor whose name has exactly these code units; an empty
// name picks the primary monitor. Raises std::runtime_error "The selected
// RandR monitor is no longer attached" when none matches.
DisplayOutput find_display_output(std::u16string_view name, const std::string& x_display = "");

// Device options for the display: its desktop size.
GpuDeviceOptions display_device_options(const DisplayOutput& output);

}  // namespace remote::media
