#include "remote/viewer/display_diagnostics.hpp"

#include <sys/utsname.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "remote/common/runner_services.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/x11_desktop.hpp"
#include "toolkit/channel_contract.hpp"

namespace remote::viewer {
namespace {

// The text of the RESOURCE_MANAGER property on the root window ("" when unset).
std::string read_resources(const media::X11Connection& x) {
    xcb_connection_t* c = x.get();
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, x.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 20), nullptr),
        &std::free);
    if (!reply) throw std::runtime_error("디스플레이 배율을 읽지 못했습니다.");
    if (reply->type == XCB_NONE) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::int32_t scale_percent_from_resources(std::string_view resources) {
    while (!resources.empty()) {
        const std::size_t end = resources.find('\n');
        const std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
        const std::string value(trim(line.substr(colon + 1)));
        char* parsed_end = nullptr;
        const double dpi = std::strtod(value.c_str(), &parsed_end);
        if (parsed_end == value.c_str() || *parsed_end != '\0' || !(dpi > 0) || dpi > 10000) return 100;
        return static_cast<std::int32_t>(std::lround(dpi * 100.0 / 96.0));
    }
    return 100;
}

std::int32_t build_from_kernel_release(std::string_view release) {
    const char* p = release.data();
    const char* const end = p + release.size();
    const auto number = [&](int& value) {
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc{} || value < 0) return false;
        p = next;
        return true;
    };
    int major = 0, minor = 0, patch = 0;
    if (!number(major) || major > 99 || p == end || *p++ != '.' || !number(minor) || minor > 99) return -1;
    if (p != end && *p == '.') {
        ++p;
        if (!number(patch)) patch = 0;
    }
    return major * 10000 + minor * 100 + std::min(patch, 99);
}

toolkit::EncodableMap collect_display_diagnostics() { return collect_display_diagnostics(""); }

toolkit::EncodableMap collect_display_diagnostics(const std::string& x_display) {
    const media::DisplayOutput output = media::find_display_output(u"", x_display);
    const media::GpuDevice device(media::display_device_options(output));

    std::int32_t scale = 100;
    {
        std::unique_ptr<media::X11Connection> x;
        try {
            x = std::make_unique<media::X11Connection>(x_display);
        } catch (const std::exception&) {
            throw std::runtime_error("디스플레이 진단을 읽지 못했습니다.");
        }
        scale = scale_percent_from_resources(read_resources(*x));
    }

    utsname name{};
    if (::uname(&name) != 0) throw std::runtime_error("운영체제 버전을 읽지 못했습니다.");
    const std::int32_t build = build_from_kernel_release(name.release);
    if (build < 0) throw std::runtime_error("운영체제 버전을 읽지 못했습니다.");

    const std::uint32_t hz = monitor_refresh_rate(MonitorHandle{x_display, output.monitor.output});

    toolkit::EncodableMap map;
    map[contract::lan::key::kGpu] = toolkit::EncodableValue(device.name());
    map[contract::lan::key::kVendorId] = toolkit::EncodableValue(0);
    map[contract::lan::key::kDeviceId] = toolkit::EncodableValue(0);
    map[contract::lan::key::kWindowsBuild] = toolkit::EncodableValue(build);
    map[contract::lan::key::kDisplayWidth] = toolkit::EncodableValue(device.width());
    map[contract::lan::key::kDisplayHeight] = toolkit::EncodableValue(device.height());
    map[contract::lan::key::kDisplayHz] = toolkit::EncodableValue(static_cast<std::int32_t>(hz));
    map[contract::lan::key::kRotation] = toolkit::EncodableValue(static_cast<std::int32_t>(output.monitor.rotation));
    map[contract::lan::key::kScalePercent] = toolkit::EncodableValue(scale);
    map[contract::lan::key::kColorSpace] = toolkit::EncodableValue(0);
    map[contract::lan::key::kHdrActive] = toolkit::EncodableValue(false);
    return map;
}

}  // namespace remote::viewer
