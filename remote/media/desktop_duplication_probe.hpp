#pragma once
// CPU capture of the primary display for the preview's software path: every
// new desktop picture copied out into a tight BGRA CpuFrame. It captures with
// its own device and duplicator (its own X connection), so it shares nothing
// with the pipeline's device.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "remote/media/cpu_frame.hpp"

namespace remote::media {

class DesktopDuplicationProbe {
public:
    // Opens capture of the primary monitor of `x_display` ("" for $DISPLAY).
    // Raises what the display lookup and the duplicator raise.
    explicit DesktopDuplicationProbe(const std::string& x_display = "");
    ~DesktopDuplicationProbe();
    DesktopDuplicationProbe(DesktopDuplicationProbe&&) noexcept;
    DesktopDuplicationProbe& operator=(DesktopDuplicationProbe&&) noexcept;
    DesktopDuplicationProbe(const DesktopDuplicationProbe&) = delete;
    DesktopDuplicationProbe& operator=(const DesktopDuplicationProbe&) = delete;

    // The first call returns the current picture; later calls wait up to
    // `timeout_ms` for a change and return nothing when there was none. The
    // frame's time is in 100 ns since the probe was made. A picture of
    // another size or format raises std::runtime_error "Desktop texture
    // format or dimensions changed; restart capture".
    std::optional<CpuFrame> acquire(std::uint32_t timeout_ms);

    std::uint32_t width() const noexcept;
    std::uint32_t height() const noexcept;
    std::string adapter() const;
    // The captured monitor's RandR name.
    const std::u16string& output_name() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::media
