#include "remote/media/x11_desktop.hpp"

#include <xcb/randr.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

#include "remote/common/errors.hpp"

namespace remote::media {
namespace {

struct FreeReply {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

std::uint32_t rotation_value(std::uint16_t randr_rotation) noexcept {
    switch (randr_rotation & 0x0f) {
    case XCB_RANDR_ROTATION_ROTATE_0: return 1;
    case XCB_RANDR_ROTATION_ROTATE_90: return 2;
    case XCB_RANDR_ROTATION_ROTATE_180: return 3;
    case XCB_RANDR_ROTATION_ROTATE_270: return 4;
    default: return 0;
    }
}

bool has_randr_monitors(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext == nullptr || !ext->present) return false;
    Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

std::u16string latin1_to_utf16(const char* text, int length) {
    std::u16string out;
    out.reserve(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
    return out;
}

// The CRTC of an output with its reply; null when the output shows nothing.
Reply<xcb_randr_get_crtc_info_reply_t> output_crtc(xcb_connection_t* c, std::uint32_t output) {
    if (output == 0) return nullptr;
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, output, XCB_CURRENT_TIME), nullptr));
    if (!info || info->crtc == XCB_NONE) return nullptr;
    return Reply<xcb_randr_get_crtc_info_reply_t>(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME), nullptr));
}

}  // namespace

X11Connection::X11Connection(const std::string& display_name) {
    int screen_number = 0;
    connection_ = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
    if (xcb_connection_has_error(connection_) != 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw_errno_failure("Connect to X display", ECONNREFUSED);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw_errno_failure("Connect to X display", ENODEV);
    }
    screen_ = it.data;
}

X11Connection::~X11Connection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), screen_(std::exchange(other.screen_, nullptr)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
    if (this != &other) {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        connection_ = std::exchange(other.connection_, nullptr);
        screen_ = std::exchange(other.screen_, nullptr);
    }
    return *this;
}

std::vector<X11Monitor> read_x11_monitors(const X11Connection& connection) {
    xcb_connection_t* c = connection.get();
    if (!has_randr_monitors(c)) throw_errno_failure("Read RandR monitors", EOPNOTSUPP);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, connection.root(), 1), &error));
    if (!reply) {
        std::free(error);
        throw_errno_failure("Read RandR monitors", xcb_connection_has_error(c) != 0 ? EPIPE : EPROTO);
    }

    // Ask for every name at once, then collect the answers.
    std::vector<X11Monitor> monitors;
    std::vector<xcb_get_atom_name_cookie_t> names;
    std::vector<xcb_randr_output_t> first_outputs;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t& info = *it.data;
        X11Monitor monitor;
        monitor.rectangle = {info.x, info.y, info.x + info.width, info.y + info.height};
        monitor.primary = info.primary != 0;
        if (info.nOutput > 0) monitor.output = xcb_randr_monitor_info_outputs(it.data)[0];
        monitors.push_back(std::move(monitor));
        names.push_back(xcb_get_atom_name(c, info.name));
    }
    bool any_primary = false;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        X11Monitor& monitor = monitors[i];
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, names[i], nullptr));
        if (name) {
            monitor.name = latin1_to_utf16(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
        } else {
            monitor.readable = false;
        }
        if (auto crtc = output_crtc(c, monitor.output)) monitor.rotation = rotation_value(crtc->rotation);
        monitor.refresh_hz = x11_output_refresh_rate(connection, monitor.output);
        any_primary = any_primary || monitor.primary;
    }
    if (!any_primary) {
        for (X11Monitor& monitor : monitors) {
            const auto& r = monitor.rectangle;
            if (r.left <= 0 && r.top <= 0 && r.right > 0 && r.bottom > 0) {
                monitor.primary = true;
                break;
            }
        }
    }
    return monitors;
}

DisplayInfo::Rect x11_desktop_rectangle(const X11Connection& connection) {
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection.get(), xcb_get_geometry(connection.get(), connection.root()), nullptr));
    if (!geometry) return {0, 0, connection.screen().width_in_pixels, connection.screen().height_in_pixels};
    return {0, 0, geometry->width, geometry->height};
}

std::uint32_t x11_output_refresh_rate(const X11Connection& connection, std::uint32_t output) noexcept {
    try {
        xcb_connection_t* c = connection.get();
        auto crtc = output_crtc(c, output);
        if (!crtc || crtc->mode == XCB_NONE) return 0;
        Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, connection.root()), nullptr));
        if (!resources) return 0;
        const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
        const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
        for (int i = 0; i < count; ++i) {
            const xcb_randr_mode_info_t& mode = modes[i];
            if (mode.id != crtc->mode) continue;
            double lines = mode.vtotal;
            if (mode.mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) lines *= 2;
            if (mode.mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) lines /= 2;
            if (mode.dot_clock == 0 || mode.htotal == 0 || lines <= 0) return 0;
            const double rate = std::round(static_cast<double>(mode.dot_clock) / (mode.htotal * lines));
            return rate > 1 && rate < 100000 ? static_cast<std::uint32_t>(rate) : 0;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

bool X11MonitorSource::for_each_monitor(const std::function<bool(const MonitorEntry&)>& visit) {
    X11Connection connection(display_name_);
    for (const X11Monitor& monitor : read_x11_monitors(connection)) {
        MonitorEntry entry;
        entry.readable = monitor.readable;
        entry.name = monitor.name;
        entry.rectangle = monitor.rectangle;
        entry.refresh_hz = monitor.refresh_hz;
        entry.primary = monitor.primary;
        if (!visit(entry)) break;
    }
    return true;
}

DisplayOutput find_display_output(std::u16string_view name, const std::string& x_display) {
    X11Connection connection(x_display);
    for (X11Monitor& monitor : read_x11_monitors(connection)) {
        if (!monitor.readable) continue;
        if (name.empty() ? monitor.primary : monitor.name == name) {
            DisplayOutput output;
            output.x_display = x_display;
            output.monitor = std::move(monitor);
            output.desktop = x11_desktop_rectangle(connection);
            return output;
        }
    }
    throw std::runtime_error("The selected RandR monitor is no longer attached");
}

GpuDeviceOptions display_device_options(const DisplayOutput& output) {
    GpuDeviceOptions options;
    options.output_width = output.monitor.rectangle.right - output.monitor.rectangle.left;
    options.output_height = output.monitor.rectangle.bottom - output.monitor.rectangle.top;
    return options;
}

}  // namespace remote::media

namespace remote {

std::uint32_t monitor_refresh_rate(const MonitorHandle& monitor) noexcept {
    try {
        const media::X11Connection connection(monitor.display_name);
        return media::x11_output_refresh_rate(connection, monitor.output);
    } catch (...) {
        return 0;
    }
}

}  // namespace remote
