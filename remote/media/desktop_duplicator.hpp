#pragma once
// Capture of one display's picture from the X server. Each duplicator has its
// own xcb connection: MIT-SHM reads of the root window into a shared buffer
// (plain GetImage where the server has no MIT-SHM 1.2), DAMAGE to learn that
// the screen changed, RandR and root-window notifications to notice a display
// change. Pictures come out as owned BGRA frames with alpha 255; the X server
// already composes the root window upright, so rotated displays need no turn,
// and X11 displays are SDR, so nothing is tone-mapped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::media {

class DesktopDuplicator {
public:
    // Starts capture of `output` for `device` (borrowed; must outlive the
    // duplicator). Raises std::runtime_error "GPU capture dimensions do not
    // match the primary desktop: output=WxH, duplication=WxH, rotation=R" when
    // the device's size is not the monitor's, "GPU capture format is
    // unsupported: X11 depth=D, bits per pixel=B" for a root window that is
    // not 32-bit BGRX, and "Duplicate GPU desktop output failed (errno N)"
    // when the server lacks DAMAGE or the set-up fails.
    DesktopDuplicator(GpuDevice& device, DisplayOutput output);
    ~DesktopDuplicator();
    DesktopDuplicator(DesktopDuplicator&&) noexcept;
    DesktopDuplicator& operator=(DesktopDuplicator&&) noexcept;
    DesktopDuplicator(const DesktopDuplicator&) = delete;
    DesktopDuplicator& operator=(const DesktopDuplicator&) = delete;

    // The first call returns the current picture at once. Later calls wait up
    // to `timeout_ms` for the screen to change and return empty when it did
    // not. A frame is device width x height BGRA, no keep-alive, subresource
    // 0, its media time in 100 ns since the duplicator was made. A changed
    // screen size or monitor geometry raises "GPU desktop access lost; restart
    // after desktop or display change failed (errno 116)"; other failures
    // "Acquire GPU desktop frame failed (errno N)".
    std::optional<GpuFrame> acquire(std::uint32_t timeout_ms);

    // Whether pictures travel through MIT-SHM (false: GetImage).
    bool shared_memory() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::media
