#include "remote/media/gpu_device.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "remote/common/errors.hpp"
#include "remote/common/millisecond_timer.hpp"

namespace remote::media {
namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> next_device_id{1};

// Steady clock; 1 ms sleeps on a monotonic timerfd.
class TimerWaitClock final : public GpuWaitClock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    void sleep_1ms() override { timer_.wait_1ms(); }

private:
    MillisecondTimer timer_;
};

bool description_is_valid(const TextureDesc& d) {
    constexpr std::uint32_t kMaxSize = 16384;
    if (d.width < 1 || d.width > kMaxSize || d.height < 1 || d.height > kMaxSize) return false;
    if (d.array_size < 1 || d.array_size > 2048) return false;
    if (d.mip_levels < 1 || d.mip_levels > 15) return false;
    if (d.sample_count != 1) return false;
    if (d.format != TextureFormat::bgra8 && d.format != TextureFormat::nv12 && d.format != TextureFormat::rgba16_float)
        return false;
    if (d.format == TextureFormat::nv12 && (d.width % 2 != 0 || d.height % 2 != 0)) return false;
    if (d.usage == TextureUsage::staging && (d.bind_flags != 0 || d.shared)) return false;
    if (d.usage != TextureUsage::staging && d.usage != TextureUsage::default_usage) return false;
    return true;
}

}  // namespace

std::uint64_t ImmediateGpuFence::signal() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }

int ImmediateGpuFence::completed(std::uint64_t& value) {
    value = value_.load(std::memory_order_acquire);
    return 0;
}

struct GpuDevice::Impl {
    std::uint64_t id = 0;
    GpuDeviceOptions options;
};

GpuDevice::GpuDevice() : GpuDevice(GpuDeviceOptions{}) {}

GpuDevice::GpuDevice(GpuDeviceOptions options) : impl_(std::make_unique<Impl>()) {
    if (!options.clock) options.clock = std::make_shared<TimerWaitClock>();
    if (!options.fence) options.fence = std::make_shared<ImmediateGpuFence>();
    impl_->options = std::move(options);
    impl_->id = next_device_id.fetch_add(1, std::memory_order_relaxed);
}

GpuDevice::~GpuDevice() = default;
GpuDevice::GpuDevice(GpuDevice&&) noexcept = default;
GpuDevice& GpuDevice::operator=(GpuDevice&&) noexcept = default;

std::uint64_t GpuDevice::id() const noexcept { return impl_->id; }
std::uint64_t GpuDevice::adapter_luid() const noexcept { return impl_->options.adapter_luid; }
std::string GpuDevice::name() const { return impl_->options.adapter_name; }
std::int32_t GpuDevice::width() const noexcept { return impl_->options.output_width; }
std::int32_t GpuDevice::height() const noexcept { return impl_->options.output_height; }
float GpuDevice::sdr_white_scale() const noexcept { return impl_->options.sdr_white_scale; }
GpuFence& GpuDevice::fence() noexcept { return *impl_->options.fence; }

std::shared_ptr<GpuTexture> GpuDevice::create_texture(const TextureDesc& desc, const char* step) {
    if (!description_is_valid(desc)) throw_errno_failure(step, EINVAL);
    try {
        return std::make_shared<GpuTexture>(desc, impl_->id);
    } catch (const std::bad_alloc&) {
        throw_errno_failure(step, ENOMEM);
    }
}

void GpuDevice::record_write(GpuTexture& texture) { texture.set_ready_value(impl_->options.fence->signal()); }

bool GpuDevice::finished(std::uint64_t value) {
    std::uint64_t done = 0;
    if (const int err = impl_->options.fence->completed(done); err != 0)
        throw_errno_failure("Wait for GPU completion", err);
    return done >= value;
}

void GpuDevice::wait_idle() {
    GpuFence& fence = *impl_->options.fence;
    GpuWaitClock& clock = *impl_->options.clock;
    const std::uint64_t target = fence.signal();
    const auto start = clock.now();
    for (;;) {
        if (finished(target)) return;
        if (clock.now() - start >= 2s) {
            if (const int reason = fence.removed_reason(); reason != 0)
                throw_errno_failure("GPU completion timeout; device removed reason", reason);
            throw std::runtime_error("GPU completion timeout after two seconds");
        }
        clock.sleep_1ms();
    }
}

namespace {

bool same_description(const TextureDesc& a, const TextureDesc& b) {
    return a.width == b.width && a.height == b.height && a.mip_levels == b.mip_levels && a.array_size == b.array_size &&
           a.format == b.format && a.sample_count == b.sample_count && a.usage == b.usage &&
           a.bind_flags == b.bind_flags && a.shared == b.shared;
}

}  // namespace

std::shared_ptr<GpuTexture> TextureRecycler::take(GpuDevice& device, const TextureDesc& desc, const char* step) {
    if (!kept_.empty() &&
        (kept_.front()->device_id() != device.id() || !same_description(kept_.front()->desc(), desc))) {
        kept_.clear();
    }
    for (const std::shared_ptr<GpuTexture>& texture : kept_) {
        if (texture.use_count() != 1) continue;
        // The last holder let go on another thread after reading the pixels;
        // order those reads before the writes of the new picture.
        std::atomic_thread_fence(std::memory_order_acquire);
        return texture;
    }
    std::shared_ptr<GpuTexture> made = device.create_texture(desc, step);
    if (kept_.size() < kKept) kept_.push_back(made);
    return made;
}

}  // namespace remote::media
