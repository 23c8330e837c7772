#pragma once
// A one-shot description of the primary display and the device that captures
// it, for the app's diagnostics screen ("collectDiagnostics").

#include <cstdint>
#include <string>
#include <string_view>

#include "toolkit/encodable_value.hpp"

namespace remote::viewer {

// The map with "gpu", "vendorId", "deviceId", "windowsBuild", "displayWidth",
// "displayHeight", "displayHz", "rotation", "scalePercent", "colorSpace" and
// "hdrActive" for the primary display of $DISPLAY (or of `x_display`). On
// Linux: the picture device is the CPU layer (its name, ids 0), the build is
// the kernel release as major * 10000 + minor * 100 + patch, the scale comes
// from Xft.dpi in the X resource database, X11 outputs are SDR (colour space
// 0, no HDR). Errors of opening the display's device pass unchanged; the
// others raise the Korean texts of the diagnostics screen.
toolkit::EncodableMap collect_display_diagnostics();
toolkit::EncodableMap collect_display_diagnostics(const std::string& x_display);

// Scale in percent from the text of the X resource database: Xft.dpi over 96,
// rounded; 100 when the resource is absent or not a positive number.
std::int32_t scale_percent_from_resources(std::string_view resources);

// The build number of a kernel release text such as "6.1.0-18-amd64"
// (60100), the patch level capped at 99; -1 when it does not start with
// major.minor (each 0..99).
std::int32_t build_from_kernel_release(std::string_view release);

}  // namespace remote::viewer
