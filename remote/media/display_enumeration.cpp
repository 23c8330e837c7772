#include "remote/media/display_enumeration.hpp"

#include <algorithm>
#include <stdexcept>

#include "remote/media/x11_desktop.hpp"

namespace remote::media {

std::uint32_t refresh_rate_class(std::uint32_t hz) noexcept {
    if (hz == 0) return 60;
    const std::uint64_t limit = static_cast<std::uint64_t>(hz) + 1;
    for (const std::uint32_t rate : {144u, 120u, 90u, 60u, 30u})
        if (rate <= limit) return rate;
    return 30;
}

bool monitor_enum_proc(const MonitorEntry& monitor, DisplayEnumeration& enumeration) {
    if (!monitor.readable || enumeration.displays.size() >= kMaxDisplays) {
        enumeration.failed = true;
        return false;
    }
    DisplayInfo info;
    info.name = monitor.name;
    info.rectangle = monitor.rectangle;
    // A rate of 0 or 1 Hz is no rate.
    info.hz = refresh_rate_class(monitor.refresh_hz > 1 ? monitor.refresh_hz : 0);
    info.primary = monitor.primary;
    enumeration.displays.push_back(std::move(info));
    return true;
}

std::vector<DisplayInfo> enumerate_displays(MonitorSource& source) {
    DisplayEnumeration enumeration;
    bool listed = false;
    try {
        listed = source.for_each_monitor(
            [&](const MonitorEntry& monitor) { return monitor_enum_proc(monitor, enumeration); });
    } catch (const std::exception&) {
        listed = false;
    }
    if (!listed || enumeration.failed || enumeration.displays.empty())
        throw std::runtime_error("Cannot enumerate attached displays (maximum 16)");
    std::stable_sort(enumeration.displays.begin(), enumeration.displays.end(),
                     [](const DisplayInfo& a, const DisplayInfo& b) {
                         if (a.primary != b.primary) return a.primary;
                         return a.name < b.name;  // code units; a prefix sorts first
                     });
    return std::move(enumeration.displays);
}

std::vector<DisplayInfo> enumerate_displays() {
    X11MonitorSource source("");
    return enumerate_displays(source);
}

DesktopPoint map_to_desktop(const DisplayInfo::Rect& selected, const DisplayInfo::Rect& desktop,
                            std::uint32_t x, std::uint32_t y) {
    const std::int64_t dw = static_cast<std::int64_t>(desktop.right) - desktop.left;
    const std::int64_t dh = static_cast<std::int64_t>(desktop.bottom) - desktop.top;
    const bool valid = x <= 65535 && y <= 65535 && selected.left < selected.right &&
                       selected.top < selected.bottom && dw >= 2 && dh >= 2 && selected.left >= desktop.left &&
                       selected.top >= desktop.top && selected.right <= desktop.right &&
                       selected.bottom <= desktop.bottom;
    if (!valid) throw std::invalid_argument("Invalid selected display bounds");
    const std::int64_t sw = static_cast<std::int64_t>(selected.right) - selected.left;
    const std::int64_t sh = static_cast<std::int64_t>(selected.bottom) - selected.top;
    const std::int64_t dx = static_cast<std::int64_t>(selected.left) - desktop.left;
    const std::int64_t dy = static_cast<std::int64_t>(selected.top) - desktop.top;
    const std::int64_t mx = ((sw - 1) * x / 65535 + dx) * 65535 / (dw - 1);
    const std::int64_t my = ((sh - 1) * y / 65535 + dy) * 65535 / (dh - 1);
    return {static_cast<std::uint32_t>(mx), static_cast<std::uint32_t>(my)};
}

}  // namespace remote::media
