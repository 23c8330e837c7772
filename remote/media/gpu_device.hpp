#pragma once
// The device on which one media pipeline does its picture work. This build
// does that work on the CPU, but keeps the device's contract: textures belong
// to the device that made them, work is recorded against a completion fence,
// and wait_idle gives up after two seconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/media/gpu_texture.hpp"

namespace remote::media {

// Progress of the device through recorded work. Each recorded piece of work
// gets the next value; a value is finished once completed() reaches it.
class GpuFence {
public:
    virtual ~GpuFence() = default;
    // Records one more piece of work after everything recorded so far and
    // returns its value (1, 2, ...). Thread-safe.
    virtual std::uint64_t signal() = 0;
    // Writes the highest finished value; returns 0, or an errno value when the
    // device cannot tell. Thread-safe.
    virtual int completed(std::uint64_t& value) = 0;
    // 0 while the device is sound, else an errno value saying why it is lost.
    virtual int removed_reason() { return 0; }
};

// Work done on the CPU is finished when it is recorded.
class ImmediateGpuFence final : public GpuFence {
public:
    std::uint64_t signal() override;
    int completed(std::uint64_t& value) override;

private:
    std::atomic<std::uint64_t> value_{0};
};

// Time source and 1 ms sleeps of wait_idle.
class GpuWaitClock {
public:
    virtual ~GpuWaitClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_1ms() = 0;
};

// What opening a device takes. The display lookup fills the output fields;
// a device for decoding or tests needs none of them.
struct GpuDeviceOptions {
    std::string adapter_name = "CPU";
    std::uint64_t adapter_luid = 0;
    std::int32_t output_width = 0;   // desktop rectangle of the chosen display
    std::int32_t output_height = 0;
    float sdr_white_scale = 1.0f;    // X11 outputs are SDR
    std::shared_ptr<GpuFence> fence;       // null: ImmediateGpuFence
    std::shared_ptr<GpuWaitClock> clock;   // null: steady clock with timerfd sleeps
};

class GpuDevice {
public:
    GpuDevice();  // no display, immediate fence
    explicit GpuDevice(GpuDeviceOptions options);
    ~GpuDevice();
    GpuDevice(GpuDevice&&) noexcept;
    GpuDevice& operator=(GpuDevice&&) noexcept;
    GpuDevice(const GpuDevice&) = delete;
    GpuDevice& operator=(const GpuDevice&) = delete;

    // Unique among the devices of this process; textures carry it.
    std::uint64_t id() const noexcept;
    std::uint64_t adapter_luid() const noexcept;
    std::string name() const;
    std::int32_t width() const noexcept;
    std::int32_t height() const noexcept;
    float sdr_white_scale() const noexcept;

    // A new zero-filled texture. A description the device cannot make raises
    // "<step> failed (errno 22)"; running out of memory "(errno 12)".
    std::shared_ptr<GpuTexture> create_texture(const TextureDesc& desc, const char* step);

    // Records one piece of work that wrote `texture` (now complete on the CPU)
    // and marks the texture with its fence value.
    void record_write(GpuTexture& texture);

    // Whether the work of fence value `value` has finished. Never waits.
    bool finished(std::uint64_t value);

    // Returns when all recorded work has finished. Raises "Wait for GPU
    // completion failed (errno N)" when the fence fails, and after two seconds
    // "GPU completion timeout; device removed reason failed (errno N)" for a
    // lost device or "GPU completion timeout after two seconds".
    void wait_idle();

    GpuFence& fence() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Hands out textures of one description again once no frame holds them any
// more, instead of making (and zero-filling) a new one for every picture. A
// texture handed out again keeps the pixels it held last, so it serves only
// outputs that are written whole. One taking thread; frames holding its
// textures may be dropped on any thread.
class TextureRecycler {
public:
    static constexpr std::size_t kKept = 4;

    // A kept texture of `desc` on `device` that nothing else holds, else a new
    // one from device.create_texture(desc, step), kept while fewer than kKept
    // are. Kept textures of another description or device are let go.
    std::shared_ptr<GpuTexture> take(GpuDevice& device, const TextureDesc& desc, const char* step);

private:
    std::vector<std::shared_ptr<GpuTexture>> kept_;
};

}  // namespace remote::media
