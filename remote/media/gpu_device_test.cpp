// test-labels: unit
#include "remote/media/gpu_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace remote::media {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace std::chrono_literals;

// Time moves only when wait_idle sleeps.
class FakeClock final : public GpuWaitClock {
public:
    std::chrono::steady_clock::time_point now() override { return time; }
    void sleep_1ms() override {
        time += 1ms;
        ++sleeps;
    }
    std::chrono::steady_clock::time_point time{};
    int sleeps = 0;
};

// Work finishes only when the test says so, or never.
class ManualFence final : public GpuFence {
public:
    std::uint64_t signal() override { return ++signalled; }
    int completed(std::uint64_t& value) override {
        ++polls;
        if (polls == finish_after_polls) done = signalled;
        value = done;
        return poll_error;
    }
    int removed_reason() override { return removed; }

    std::uint64_t signalled = 0;
    std::uint64_t done = 0;
    int polls = 0;
    int finish_after_polls = -1;
    int poll_error = 0;
    int removed = 0;
};

struct Rig {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ManualFence> fence = std::make_shared<ManualFence>();
    GpuDevice device{GpuDeviceOptions{.fence = fence, .clock = clock}};
};

TEST(GpuDevice, WaitIdleOnFinishedWorkReturnsAfterOnePoll) {
    Rig rig;
    rig.fence->finish_after_polls = 1;
    rig.device.wait_idle();
    EXPECT_EQ(rig.fence->polls, 1);
    EXPECT_EQ(rig.clock->sleeps, 0);
}

TEST(GpuDevice, WaitIdleSleepsInMillisecondStepsUntilFinished) {
    Rig rig;
    rig.fence->finish_after_polls = 5;
    rig.device.wait_idle();
    EXPECT_EQ(rig.clock->sleeps, 4);
}

TEST(GpuDevice, WaitIdleGivesUpAfterTwoSecondsAndNotEarlier) {
    Rig rig;
    EXPECT_THAT([&] { rig.device.wait_idle(); },
                ThrowsMessage<std::exception>(StrEq("GPU completion timeout after two seconds")));
    EXPECT_EQ(rig.clock->sleeps, 2000);
    EXPECT_EQ(rig.clock->time.time_since_epoch(), 2s);
}

TEST(GpuDevice, WaitIdleFailures) {
    {
        Rig rig;
        rig.fence->removed = EIO;
        EXPECT_THAT(
            [&] { rig.device.wait_idle(); },
            ThrowsMessage<std::exception>(StrEq("GPU completion timeout; device removed reason failed (errno 5)")));
    }
    {
        Rig rig;
        rig.fence->poll_error = ENODEV;
        EXPECT_THAT([&] { rig.device.wait_idle(); },
                    ThrowsMessage<std::exception>(StrEq("Wait for GPU completion failed (errno 19)")));
        EXPECT_EQ(rig.clock->sleeps, 0);
    }
}

TEST(GpuDevice, WritesAreMarkedWithFenceValues) {
    Rig rig;
    auto texture = rig.device.create_texture({.width = 4, .height = 2}, "Create test texture");
    EXPECT_EQ(texture->ready_value(), 0u);
    rig.device.record_write(*texture);
    EXPECT_EQ(texture->ready_value(), 1u);
    EXPECT_FALSE(rig.device.finished(texture->ready_value()));
    rig.fence->done = 1;
    EXPECT_TRUE(rig.device.finished(texture->ready_value()));
}

TEST(GpuDevice, DefaultDeviceFinishesWorkAsRecorded) {
    GpuDevice device;
    EXPECT_EQ(device.name(), "CPU");
    EXPECT_EQ(device.sdr_white_scale(), 1.0f);
    auto texture = device.create_texture({.width = 2, .height = 2}, "Create test texture");
    device.record_write(*texture);
    EXPECT_TRUE(device.finished(texture->ready_value()));
    device.wait_idle();
}

TEST(GpuDevice, TexturesKeepDescriptionAndOwner) {
    GpuDevice a;
    GpuDevice b;
    EXPECT_NE(a.id(), b.id());
    const TextureDesc desc{.width = 6,
                           .height = 4,
                           .array_size = 3,
                           .format = TextureFormat::nv12,
                           .bind_flags = texture_bind::decoder,
                           .shared = true};
    auto texture = a.create_texture(desc, "Create test texture");
    EXPECT_EQ(texture->device_id(), a.id());
    EXPECT_EQ(texture->desc().array_size, 3u);
    EXPECT_EQ(texture->desc().bind_flags, texture_bind::decoder);
    EXPECT_TRUE(texture->desc().shared);
    EXPECT_EQ(texture->row_pitch(), 6u);
    EXPECT_EQ(texture->chroma_offset(), 24u);
    EXPECT_EQ(texture->slice(2).size(), 36u);
    EXPECT_THROW(texture->slice(3), std::out_of_range);
    // The slices are distinct storage.
    texture->slice(1)[0] = 7;
    EXPECT_EQ(texture->slice(0)[0], 0);
    EXPECT_EQ(texture->slice(1)[0], 7);
}

TEST(GpuDevice, RefusedTextureDescriptions) {
    GpuDevice device;
    const struct {
        const char* name;
        TextureDesc desc;
    } cases[] = {
        {"zero width", {.width = 0, .height = 4}},
        {"too tall", {.width = 4, .height = 16385}},
        {"odd nv12", {.width = 5, .height = 4, .format = TextureFormat::nv12}},
        {"no array slice", {.width = 4, .height = 4, .array_size = 0}},
        {"multisampled", {.width = 4, .height = 4, .sample_count = 4}},
        {"bound staging",
         {.width = 4, .height = 4, .usage = TextureUsage::staging, .bind_flags = texture_bind::shader_resource}},
        {"unknown format", {.width = 4, .height = 4, .format = static_cast<TextureFormat>(2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { device.create_texture(c.desc, "Create test texture"); },
                    ThrowsMessage<std::exception>(StrEq("Create test texture failed (errno 22)")));
    }
}

TEST(TextureRecycler, HandsOutAgainOnlyWhatNoFrameHolds) {
    GpuDevice device;
    GpuDevice other;
    const TextureDesc picture{.width = 64, .height = 32, .format = TextureFormat::nv12};
    TextureRecycler recycler;

    std::shared_ptr<GpuTexture> first = recycler.take(device, picture, "Make picture");
    std::shared_ptr<GpuTexture> second = recycler.take(device, picture, "Make picture");
    EXPECT_NE(first, second) << "a held texture is never handed out again";
    GpuTexture* const first_address = first.get();
    first->slice(0)[0] = 77;
    first.reset();
    std::shared_ptr<GpuTexture> again = recycler.take(device, picture, "Make picture");
    EXPECT_EQ(again.get(), first_address) << "a texture no frame holds is reused";
    EXPECT_EQ(again->slice(0)[0], 77) << "and keeps its pixels";

    // Held textures beyond the kept ones are made and let go.
    std::vector<std::shared_ptr<GpuTexture>> held{again, second};
    for (std::size_t i = 0; i < TextureRecycler::kKept + 2; ++i)
        held.push_back(recycler.take(device, picture, "Make picture"));
    for (std::size_t i = 0; i < held.size(); ++i)
        for (std::size_t j = i + 1; j < held.size(); ++j) EXPECT_NE(held[i], held[j]);
    held.clear();

    struct Case {
        const char* name;
        GpuDevice* device;
        TextureDesc desc;
    };
    const std::vector<Case> cases = {
        {"another size", &device, {.width = 32, .height = 32, .format = TextureFormat::nv12}},
        {"another format", &device, {.width = 64, .height = 32, .format = TextureFormat::bgra8}},
        {"shared", &device, {.width = 64, .height = 32, .format = TextureFormat::nv12, .shared = true}},
        {"another device", &other, picture},
    };
    for (const Case& c : cases) {
        TextureRecycler fresh;
        std::shared_ptr<GpuTexture> made = fresh.take(device, picture, "Make picture");
        made.reset();
        std::shared_ptr<GpuTexture> taken = fresh.take(*c.device, c.desc, "Make picture");
        EXPECT_EQ(taken->device_id(), c.device->id()) << c.name;
        EXPECT_EQ(taken->desc().width, c.desc.width) << c.name;
        EXPECT_EQ(taken->desc().format, c.desc.format) << c.name;
        EXPECT_EQ(taken->desc().shared, c.desc.shared) << c.name;
    }

    EXPECT_THROW(recycler.take(device, TextureDesc{.width = 0, .height = 4}, "Make picture"), std::runtime_error);
}

}  // namespace
}  // namespace remote::media
