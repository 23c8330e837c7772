#pragma once
// Test support for the presenter and frame-diagnostics tests: a clock the
// test moves, a texture registrar whose "raster thread" is the test itself,
// and BGRA frames of one colour.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "remote/media/gpu_device.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/viewer/presenter_clock.hpp"
#include "toolkit/texture_registrar.hpp"

namespace remote::viewer::testing {

using namespace std::chrono_literals;

class ManualClock final : public PresenterClock {
public:
    std::chrono::steady_clock::time_point steady_now() override { return steady.load(); }
    std::int64_t utc_100ns() override { return utc.load(); }

    void advance(std::chrono::nanoseconds step) { steady.store(steady.load() + step); }

    std::atomic<std::chrono::steady_clock::time_point> steady{std::chrono::steady_clock::time_point{} + 1000s};
    std::atomic<std::int64_t> utc{17'000'000'000'000'000};  // 2023-11-14, in 100 ns
};

// Records registrations; the test plays the raster thread by calling take().
class ManualRegistrar final : public toolkit::TextureRegistrar {
public:
    std::int64_t register_texture(toolkit::PixelBufferTexture* texture) override {
        std::lock_guard lock(mutex);
        if (refuse_registration) return -1;
        textures[next_id] = texture;
        return next_id++;
    }

    bool mark_texture_frame_available(std::int64_t id) override {
        std::lock_guard lock(mutex);
        if (refuse_marks || !textures.contains(id)) return false;
        marks += 1;
        return true;
    }

    void unregister_texture(std::int64_t id, std::function<void()> completion) override {
        std::lock_guard lock(mutex);
        textures.erase(id);
        unregistered.push_back(id);
        completions.push_back(std::move(completion));
    }

    std::shared_ptr<toolkit::TextureFrames> frames(std::int64_t) override { return nullptr; }

    // Calls the texture's pixel-buffer callback and copies the descriptor.
    const toolkit::PixelBuffer* take(std::int64_t id, toolkit::PixelBuffer& copy) {
        toolkit::PixelBufferTexture* texture = nullptr;
        {
            std::lock_guard lock(mutex);
            texture = textures.at(id);
        }
        const toolkit::PixelBuffer* buffer = texture->copy_pixel_buffer(0, 0);
        if (buffer != nullptr) copy = *buffer;
        return buffer;
    }

    static void release(const toolkit::PixelBuffer& buffer) { buffer.release_callback(buffer.release_context); }

    // Runs the queued unregistration completions, as the raster thread would.
    void complete_unregistrations() {
        std::vector<std::function<void()>> queued;
        {
            std::lock_guard lock(mutex);
            queued.swap(completions);
        }
        for (auto& completion : queued) completion();
    }

    std::mutex mutex;
    std::map<std::int64_t, toolkit::PixelBufferTexture*> textures;
    std::vector<std::int64_t> unregistered;
    std::vector<std::function<void()>> completions;
    std::int64_t next_id = 1;
    int marks = 0;
    bool refuse_registration = false;
    bool refuse_marks = false;
};

struct Bgra {
    std::uint8_t b, g, r, a;
};

// A frame of `width` x `height` filled with one colour, on a texture that may
// be larger than the frame.
inline media::GpuFrame solid_frame(media::GpuDevice& device, std::uint32_t width, std::uint32_t height, Bgra colour,
                                   std::uint32_t texture_width = 0, std::uint32_t texture_height = 0) {
    media::TextureDesc desc;
    desc.width = texture_width != 0 ? texture_width : width;
    desc.height = texture_height != 0 ? texture_height : height;
    desc.format = media::TextureFormat::bgra8;
    auto texture = device.create_texture(desc, "Create test frame");
    auto pixels = texture->slice(0);
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        pixels[i] = colour.b;
        pixels[i + 1] = colour.g;
        pixels[i + 2] = colour.r;
        pixels[i + 3] = colour.a;
    }
    media::GpuFrame frame;
    frame.texture = std::move(texture);
    frame.width = width;
    frame.height = height;
    return frame;
}

// A frame of `width` x `height` on a new zero-filled texture of `format` and
// of the texture size given (the frame's size when 0).
inline media::GpuFrame blank_frame(media::GpuDevice& device, media::TextureFormat format, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t texture_width = 0,
                                   std::uint32_t texture_height = 0) {
    media::TextureDesc desc;
    desc.width = texture_width != 0 ? texture_width : width;
    desc.height = texture_height != 0 ? texture_height : height;
    desc.format = format;
    media::GpuFrame frame;
    frame.texture = device.create_texture(desc, "Create test frame");
    frame.width = width;
    frame.height = height;
    return frame;
}

}  // namespace remote::viewer::testing
