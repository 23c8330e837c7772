#pragma once
// Capture of one display's picture from the X server. Each duplicator has its
// own xcb connection: MIT-SHM reads of the root window into a shared buffer
// (plain GetImage where the server has no MIT-SHM 1.2), DAMAGE to learn that
// the screen changed, RandR and root-window notifications to notice a display
// change. Pictures come out as owned BGRA frames with alpha 255, or are read
// in place from the capture buffer where they are only converted; the X server
// already composes the root window upright, so rotated displays need no turn,
// and X11 displays are SDR, so nothing is tone-mapped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::media {

// A captured picture as it lies in the duplicator's capture buffer: width x
// height pixels of 4 bytes, blue, green, red and a fourth byte the X server
// leaves undefined, rows `row_pitch` bytes apart. It stays valid and
// unchanged until the next acquire on the duplicator or its end.
struct CapturedPicture {
    std::span<const std::uint8_t> pixels;
    std::uint32_t row_pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int64_t time = 0;  // media time in 100 ns since the duplicator was made
};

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

    // As acquire, but the picture is not copied into an owned frame: for a
    // caller that only converts it. The view is valid as CapturedPicture says.
    std::optional<CapturedPicture> acquire_in_place(std::uint32_t timeout_ms);

    // The last picture taken by either acquire, still in the capture buffer
    // until the next acquire; empty before the first and after a failed one.
    std::optional<CapturedPicture> last_picture() const;

    // Whether pictures travel through MIT-SHM (false: GetImage).
    bool shared_memory() const noexcept;

    // The descriptor of the duplicator's X connection, for a caller's wait:
    // readable once the server told something (a change among it). An
    // acquire that returns empty has read everything there was.
    int event_fd() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::media
