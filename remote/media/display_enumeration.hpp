#pragma once
// The host's list of attached displays, in a fixed order and with a coarse
// refresh-rate class, and the mapping of a point on the selected display onto
// the whole virtual desktop.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "remote/media/display_info.hpp"

namespace remote::media {

// At most this many displays are listed; one more fails the enumeration.
inline constexpr std::size_t kMaxDisplays = 16;

// The refresh-rate class of a rate in Hz: 60 for 0 (unknown); otherwise the
// first of 144, 120, 90, 60, 30 that is at most hz + 1, and 30 below that.
std::uint32_t refresh_rate_class(std::uint32_t hz) noexcept;

// One monitor as a monitor source reports it.
struct MonitorEntry {
    bool readable = true;       // false: its information could not be read
    std::u16string name;
    DisplayInfo::Rect rectangle;
    std::uint32_t refresh_hz = 0;  // current mode's rate; 0 when unknown
    bool primary = false;
};

// Where the monitors come from: the X server's RandR monitors, or a fixed
// list in tests.
class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    // Calls `visit` once per monitor until it returns false. Returns false
    // when the monitors could not be listed.
    virtual bool for_each_monitor(const std::function<bool(const MonitorEntry&)>& visit) = 0;
};

// The list being built by enumerate_displays.
struct DisplayEnumeration {
    std::vector<DisplayInfo> displays;
    bool failed = false;
};

// Adds one monitor to the list. Sets the failure flag and returns false (stop)
// for an unreadable monitor or when the list is already full.
bool monitor_enum_proc(const MonitorEntry& monitor, DisplayEnumeration& enumeration);

// All attached displays, primary first, then by name (UTF-16 code units,
// a prefix first). Raises std::runtime_error "Cannot enumerate attached
// displays (maximum 16)" on any failure, for an empty list and for more than
// 16 monitors.
std::vector<DisplayInfo> enumerate_displays(MonitorSource& source);

// The same for the X display in $DISPLAY.
std::vector<DisplayInfo> enumerate_displays();

// A point in the normalised absolute form of the virtual desktop.
struct DesktopPoint {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool operator==(const DesktopPoint&) const = default;
};

// Maps (x, y), each 0..65535 across the selected display, to 0..65535 across
// the virtual desktop. Raises std::invalid_argument "Invalid selected display
// bounds" for a coordinate above 65535, an empty selected rectangle, a
// desktop narrower or lower than 2 pixels, or a selected rectangle that is not
// inside the desktop. Never clamps.
DesktopPoint map_to_desktop(const DisplayInfo::Rect& selected, const DisplayInfo::Rect& desktop,
                            std::uint32_t x, std::uint32_t y);

}  // namespace remote::media
