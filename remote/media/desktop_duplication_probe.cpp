#include "remote/media/desktop_duplication_probe.hpp"

#include <cstring>
#include <stdexcept>

#include "remote/media/desktop_duplicator.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::media {

struct DesktopDuplicationProbe::Impl {
    std::u16string output_name;
    GpuDevice device;  // declared before the duplicator, which borrows it
    DesktopDuplicator duplicator;

    Impl(DisplayOutput output, GpuDeviceOptions options)
        : output_name(output.monitor.name), device(std::move(options)), duplicator(device, std::move(output)) {}
};

DesktopDuplicationProbe::DesktopDuplicationProbe(const std::string& x_display) {
    DisplayOutput output = find_display_output(u"", x_display);
    GpuDeviceOptions options = display_device_options(output);
    impl_ = std::make_unique<Impl>(std::move(output), std::move(options));
}

DesktopDuplicationProbe::~DesktopDuplicationProbe() = default;
DesktopDuplicationProbe::DesktopDuplicationProbe(DesktopDuplicationProbe&&) noexcept = default;
DesktopDuplicationProbe& DesktopDuplicationProbe::operator=(DesktopDuplicationProbe&&) noexcept = default;

std::optional<CpuFrame> DesktopDuplicationProbe::acquire(std::uint32_t timeout_ms) {
    Impl& p = *impl_;
    std::optional<GpuFrame> picture = p.duplicator.acquire(timeout_ms);
    if (!picture) return std::nullopt;
    const std::uint32_t w = width();
    const std::uint32_t h = height();
    const GpuTexture& texture = *picture->texture;
    if (picture->width != w || picture->height != h || texture.desc().format != TextureFormat::bgra8 ||
        texture.desc().width < w || texture.desc().height < h)
        throw std::runtime_error("Desktop texture format or dimensions changed; restart capture");
    // Wait for the capture's copy as a CPU reader of the texture must.
    p.device.wait_idle();
    CpuFrame frame{w, h, picture->time, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    const auto source = texture.slice(picture->subresource);
    const std::size_t pitch = texture.row_pitch();
    for (std::uint32_t y = 0; y < h; ++y)
        std::memcpy(frame.pixels.data() + std::size_t{y} * w * 4, source.data() + y * pitch, std::size_t{w} * 4);
    return frame;
}

std::uint32_t DesktopDuplicationProbe::width() const noexcept {
    return static_cast<std::uint32_t>(impl_->device.width());
}
std::uint32_t DesktopDuplicationProbe::height() const noexcept {
    return static_cast<std::uint32_t>(impl_->device.height());
}
std::string DesktopDuplicationProbe::adapter() const { return impl_->device.name(); }
const std::u16string& DesktopDuplicationProbe::output_name() const noexcept { return impl_->output_name; }

}  // namespace remote::media
