// test-labels: unit
#include "remote/viewer/texture_presenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>

#include "remote/media/gpu_color_converter.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "remote/viewer/texture_presenter_state.hpp"
#include "toolkit/qt_test_support.hpp"
#include "toolkit/texture_view.hpp"

namespace remote::viewer {

struct TexturePresenterTestAccess {
    static TexturePresenter::State& state(TexturePresenter& presenter) { return *presenter.state_; }
};

namespace {

using namespace std::chrono_literals;
using testing::Bgra;
using testing::ManualClock;
using testing::ManualRegistrar;
using testing::blank_frame;
using testing::solid_frame;

constexpr Bgra kGrey{100, 100, 100, 255};

struct Rig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ManualRegistrar registrar;
    media::GpuDevice device;
    std::unique_ptr<TexturePresenter> presenter;

    explicit Rig(TexturePresenterOptions options = {}) {
        options.clock = clock;
        presenter = std::make_unique<TexturePresenter>(registrar, std::move(options));
    }

    // Submits a frame that became ready `age` before now.
    void submit(Bgra colour = kGrey, std::chrono::nanoseconds age = 0ns, std::uint32_t width = 4,
                std::uint32_t height = 2) {
        presenter->submit(solid_frame(device, width, height, colour), clock->steady_now() - age);
    }

    TexturePresenter::State& state() { return TexturePresenterTestAccess::state(*presenter); }
    std::int64_t id() const { return presenter->texture_id(); }
};

TexturePresenterOptions pacing_options(std::function<void(std::stop_token)> pacing) {
    TexturePresenterOptions options;
    options.pacing = std::move(pacing);
    return options;
}

// Waits (without sleeping) until `done` holds; false after a generous limit.
template <class Done>
bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

// A presentation-thread body that runs until stopped and counts its starts.
struct IdlePacing {
    std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
    std::function<void(std::stop_token)> body() {
        return [starts = starts](std::stop_token stop) {
            starts->fetch_add(1);
            std::mutex mutex;
            std::condition_variable_any idle;
            std::unique_lock lock(mutex);
            idle.wait(lock, stop, [] { return false; });
        };
    }
};

TEST(TexturePresenter, RegistersAndRefusals) {
    ManualRegistrar refusing;
    refusing.refuse_registration = true;
    try {
        TexturePresenter presenter(refusing);
        FAIL() << "registration refusal not raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "UI presentation texture registration failed");
    }

    Rig rig;
    EXPECT_EQ(rig.id(), 1);
    rig.registrar.refuse_marks = true;
    try {
        rig.submit();
        FAIL() << "mark refusal not raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "UI rejected texture frame notification");
    }
    EXPECT_EQ(rig.presenter->stats().published, 1u);
}

TEST(TexturePresenter, OnePixelIsSwizzledIntoFourBytes) {
    Rig rig;
    rig.submit(Bgra{10, 20, 30, 40}, 0ns, 1, 1);
    toolkit::PixelBuffer taken;
    ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
    ASSERT_EQ(taken.width, 1u);
    ASSERT_EQ(taken.height, 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(taken.buffer, taken.buffer + 4), (std::vector<std::uint8_t>{30, 20, 10, 40}));
    ManualRegistrar::release(taken);
}

TEST(TexturePresenter, ReadsOnlyTheFrameFromALargerTexture) {
    Rig rig;
    media::GpuFrame frame = solid_frame(rig.device, 3, 2, Bgra{1, 2, 3, 4}, 5, 3);
    // Mark the texture's padding column and row: they must not show up.
    auto pixels = frame.texture->slice(0);
    const std::size_t pitch = frame.texture->row_pitch();
    for (std::size_t row = 0; row < 3; ++row) pixels[row * pitch + 3 * 4] = 99;
    for (std::size_t x = 0; x < pitch; ++x) pixels[2 * pitch + x] = 99;
    pixels[pitch + 2 * 4 + 2] = 7;  // red of pixel (2, 1)
    rig.presenter->submit(std::move(frame), rig.clock->steady_now());

    toolkit::PixelBuffer taken;
    ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
    ASSERT_EQ(taken.width, 3u);
    ASSERT_EQ(taken.height, 2u);
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {3, 2, 1, 4});
    expected[(1 * 3 + 2) * 4] = 7;
    EXPECT_EQ(std::vector<std::uint8_t>(taken.buffer, taken.buffer + 24), expected);
    ManualRegistrar::release(taken);
}

TEST(TexturePresenter, ADecodedNv12FrameLooksAsItsBgraConversionWould) {
    Rig rig;
    // A 6 x 4 picture on an 8 x 6 texture, every sample different.
    media::GpuFrame nv12 = blank_frame(rig.device, media::TextureFormat::nv12, 6, 4, 8, 6);
    auto pixels = nv12.texture->slice(0);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(16 + (i * 37) % 224);

    media::GpuColorConverter converter(rig.device, 6, 4, 6, 4);
    const media::GpuFrame bgra = converter.to_bgra(nv12, false);
    const auto converted = bgra.texture->slice(0);
    std::vector<std::uint8_t> expected;
    for (std::size_t row = 0; row < 4; ++row) {
        for (std::size_t x = 0; x < 6; ++x) {
            const std::uint8_t* p = converted.data() + row * bgra.texture->row_pitch() + x * 4;
            expected.insert(expected.end(), {p[2], p[1], p[0], p[3]});
        }
    }

    rig.presenter->submit(std::move(nv12), rig.clock->steady_now());
    toolkit::PixelBuffer taken;
    ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
    EXPECT_TRUE(taken.opaque);
    ASSERT_EQ(taken.width, 6u);
    ASSERT_EQ(taken.height, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(taken.buffer, taken.buffer + expected.size()), expected);
    ManualRegistrar::release(taken);
}

TEST(TexturePresenter, SwizzlesEveryWidthAndTellsTheUiWhetherTheFrameIsOpaque) {
    struct Case {
        const char* name;
        std::uint32_t width;
        int translucent_pixel;  // -1: none
        bool opaque;
    };
    const Case cases[] = {
        {"nine opaque pixels", 9, -1, true},
        {"translucent in a group of four", 9, 5, false},
        {"translucent in the tail", 9, 8, false},
        {"three pixels, translucent first", 3, 0, false},
        {"three opaque pixels", 3, -1, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        media::GpuFrame frame = solid_frame(rig.device, c.width, 2, Bgra{1, 2, 3, 255}, c.width + 1, 2);
        auto pixels = frame.texture->slice(0);
        const std::size_t pitch = frame.texture->row_pitch();
        for (std::uint32_t x = 0; x < c.width; ++x) pixels[pitch + x * 4] = static_cast<std::uint8_t>(x);  // blue
        pixels[c.width * 4 + 3] = 0;  // alpha of the padding column does not count
        if (c.translucent_pixel >= 0) pixels[pitch + std::size_t(c.translucent_pixel) * 4 + 3] = 254;
        rig.presenter->submit(std::move(frame), rig.clock->steady_now());

        toolkit::PixelBuffer taken;
        ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr) << c.name;
        EXPECT_EQ(taken.opaque, c.opaque) << c.name;
        std::vector<std::uint8_t> expected;
        for (std::uint32_t row = 0; row < 2; ++row) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                const bool translucent = row == 1 && static_cast<int>(x) == c.translucent_pixel;
                expected.insert(expected.end(), {3, 2, static_cast<std::uint8_t>(row == 1 ? x : 1),
                                                 static_cast<std::uint8_t>(translucent ? 254 : 255)});
            }
        }
        EXPECT_EQ(std::vector<std::uint8_t>(taken.buffer, taken.buffer + expected.size()), expected) << c.name;
        ManualRegistrar::release(taken);
    }
}

TEST(TexturePresenter, RefusesIncompleteFramesAndSurfaces) {
    Rig rig;
    const media::GpuFrame odd_nv12 = blank_frame(rig.device, media::TextureFormat::nv12, 3, 2, 4, 2);
    const media::GpuFrame rgba16 = blank_frame(rig.device, media::TextureFormat::rgba16_float, 4, 2);
    media::GpuFrame no_texture;
    no_texture.width = 4;
    no_texture.height = 2;
    media::GpuFrame zero_width = solid_frame(rig.device, 4, 2, kGrey);
    zero_width.width = 0;
    media::GpuFrame too_small = solid_frame(rig.device, 4, 2, kGrey);
    too_small.height = 3;
    media::GpuFrame bad_slice = solid_frame(rig.device, 4, 2, kGrey);
    bad_slice.subresource = 1;

    struct Case {
        const char* name;
        media::GpuFrame frame;
        const char* text;
    };
    std::vector<Case> cases;
    cases.push_back({"no texture", no_texture, "Presentation requires a complete BGRA frame"});
    cases.push_back({"zero width", zero_width, "Presentation requires a complete BGRA frame"});
    cases.push_back({"nv12 of odd width", odd_nv12, "Unsupported presentation surface"});
    cases.push_back({"half-float", rgba16, "Unsupported presentation surface"});
    cases.push_back({"frame taller than texture", too_small, "Unsupported presentation surface"});
    cases.push_back({"slice past the array", bad_slice, "Unsupported presentation surface"});
    for (auto& c : cases) {
        try {
            rig.presenter->submit(c.frame, rig.clock->steady_now());
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.text) << c.name;
        }
    }
    const PresenterStats stats = rig.presenter->stats();
    EXPECT_EQ(stats.published, 0u);
    EXPECT_EQ(rig.registrar.marks, 0);
}

TEST(TexturePresenter, NinthFrameReusesTheFirstBufferUnlessTheUiHoldsAllEight) {
    Rig rig;
    std::vector<const std::uint8_t*> first_pixels;
    for (int i = 0; i < 8; ++i) {
        rig.clock->advance(16ms);
        rig.submit();
        toolkit::PixelBuffer taken;
        ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
        first_pixels.push_back(taken.buffer);
        ManualRegistrar::release(taken);
    }
    PresenterStats stats = rig.presenter->stats();
    EXPECT_EQ(stats.pixel_pool_allocated, 8u);
    EXPECT_EQ(stats.pixel_pool_reused, 0u);
    EXPECT_EQ(stats.pixel_pool_capacity, 8u);

    rig.clock->advance(16ms);
    rig.submit();
    toolkit::PixelBuffer ninth;
    ASSERT_NE(rig.registrar.take(rig.id(), ninth), nullptr);
    EXPECT_EQ(ninth.buffer, first_pixels[0]) << "slot 0 is reused first";
    ManualRegistrar::release(ninth);
    stats = rig.presenter->stats();
    EXPECT_EQ(stats.pixel_pool_reused, 1u);
    EXPECT_EQ(stats.pixel_pool_busy_misses, 0u);

    // Now the UI keeps every buffer it takes: after eight more frames all
    // eight pool buffers are held and the next frame gets a buffer of its own.
    rig.presenter->reset("");
    std::vector<toolkit::PixelBuffer> held;
    for (int i = 0; i < 8; ++i) {
        rig.clock->advance(16ms);
        rig.submit();
        toolkit::PixelBuffer taken;
        ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
        held.push_back(taken);
    }
    rig.clock->advance(16ms);
    rig.submit();
    stats = rig.presenter->stats();
    EXPECT_EQ(stats.pixel_pool_allocated, 9u);
    EXPECT_EQ(stats.pixel_pool_reused, 0u);
    EXPECT_EQ(stats.pixel_pool_busy_misses, 1u);
    for (const std::uint8_t* pixels : {held[0].buffer, held[7].buffer}) EXPECT_EQ(pixels[0], 100);

    for (const auto& taken : held) ManualRegistrar::release(taken);
    rig.clock->advance(16ms);
    rig.submit();
    stats = rig.presenter->stats();
    EXPECT_EQ(stats.pixel_pool_reused, 1u);
    EXPECT_EQ(stats.pixel_pool_busy_misses, 1u);
}

// The first frame sets the pool's other seven buffers in the making; frames
// of its size read into them, a frame of another size into a buffer of its
// own. A reset drops what was made.
TEST(TexturePresenter, ThePoolsLaterBuffersAreMadeAheadOfTheirFrames) {
    Rig rig;
    PixelStock& stock = rig.state().stock;
    rig.submit(kGrey, 0ns, 64, 32);
    ASSERT_TRUE(eventually([&] { return stock.ready() == 7; }));
    struct Case {
        Bgra colour;
        std::uint32_t width;
        std::size_t stock_after;
    };
    const std::vector<Case> cases = {
        {{10, 20, 30, 255}, 64, 6}, {{40, 50, 60, 255}, 48, 6}, {{70, 80, 90, 255}, 64, 5}};
    for (const Case& c : cases) {
        rig.clock->advance(16ms);
        rig.submit(c.colour, 0ns, c.width, 32);
        EXPECT_EQ(stock.ready(), c.stock_after) << int{c.colour.b};
        toolkit::PixelBuffer taken;
        ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
        EXPECT_EQ(taken.width, c.width);
        const std::uint8_t* last = taken.buffer + (taken.width * taken.height - 1) * 4;
        for (const std::uint8_t* pixel : {taken.buffer, last}) {
            EXPECT_EQ(pixel[0], c.colour.r);
            EXPECT_EQ(pixel[1], c.colour.g);
            EXPECT_EQ(pixel[2], c.colour.b);
            EXPECT_EQ(pixel[3], 255);
        }
        ManualRegistrar::release(taken);
    }
    const PresenterStats stats = rig.presenter->stats();
    EXPECT_EQ(stats.pixel_pool_allocated, 4u);
    EXPECT_EQ(stats.pixel_pool_reused, 0u);

    rig.presenter->reset("");
    EXPECT_EQ(stock.ready(), 0u);
    // Destroyed while the making of large buffers may still run.
    rig.submit(kGrey, 0ns, 1920, 1080);
}

TEST(TexturePresenter, FrameGapsUpdateTheSourceIntervalOrSkipInterpolation) {
    struct Case {
        double gap_ms;
        Bgra second;
        bool updates_interval;
        bool skipped;
    };
    const Bgra white{255, 255, 255, 255};
    const Case cases[] = {
        {1.0, kGrey, false, true},   {3.9, kGrey, false, true},  {4.0, kGrey, true, false},
        {50.0, kGrey, true, false},  {100.0, kGrey, true, false}, {100.5, kGrey, false, false},
        {150.0, kGrey, false, false}, {150.5, kGrey, false, true}, {20.0, white, true, true},
    };
    for (bool interpolation : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "gap " << c.gap_ms << " ms, interpolation " << interpolation);
            IdlePacing pacing;
            Rig rig(pacing_options(pacing.body()));
            rig.presenter->configure(interpolation, 60);
            rig.submit();
            rig.clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::milli>(c.gap_ms)));
            const int marks_before = rig.registrar.marks;
            rig.submit(c.second);

            auto& s = rig.state();
            std::lock_guard lock(s.mutex);
            const double expected = c.updates_interval ? 0.15 * c.gap_ms + 0.85 * 16.667 : 16.667;
            EXPECT_NEAR(s.source_interval_ms, expected, 1e-6);
            EXPECT_EQ(s.stats.interpolation_skipped, c.skipped ? 1u : 0u);
            if (c.skipped) {
                EXPECT_EQ(s.hold_off_until, steady_ns(rig.clock->steady_now()) + 50'000'000);
            }
            const bool alone = !interpolation || c.skipped;
            EXPECT_EQ(s.pending.size(), alone ? 1u : 2u);
            EXPECT_EQ(s.pending.back()->id, 2u);
            // Published and announced at once without interpolation, and during a hold-off.
            const bool published_now = !interpolation || c.skipped;
            EXPECT_EQ(s.published->id, published_now ? 2u : 1u);
            EXPECT_EQ(rig.registrar.marks - marks_before, published_now ? 1 : 0);
        }
    }
}

TEST(TexturePresenter, PendingQueueKeepsTheFourNewestFrames) {
    IdlePacing pacing;
    Rig rig(pacing_options(pacing.body()));
    rig.presenter->configure(true, 120);
    for (int i = 0; i < 6; ++i) {
        rig.clock->advance(33ms);
        rig.submit();
    }
    auto& s = rig.state();
    std::lock_guard lock(s.mutex);
    ASSERT_EQ(s.pending.size(), 4u);
    EXPECT_EQ(s.pending.front()->id, 3u);
    EXPECT_EQ(s.pending.back()->id, 6u);
    EXPECT_EQ(s.published->id, 1u) << "with interpolation on, the pacing publishes after the first frame";
}

TEST(TexturePresenter, CallbackLatencyP95IsTheNearestRankSample) {
    struct Case {
        const char* name;
        std::vector<std::chrono::nanoseconds> latencies;
        double p95_ms;
    } cases[] = {
        // 10.01 .. 10.20 ms: rank 19 of 20.
        {"hundredths", {}, 10.19},
        {"one sample off the microsecond grid", {std::chrono::nanoseconds(3'141'593)}, 3.141593},
        {"unordered", {12'345'678ns, 1'000'001ns, 48'999'999ns, 7'500'000ns}, 48.999999},
    };
    for (int i = 1; i <= 20; ++i) cases[0].latencies.push_back(std::chrono::microseconds(10'000 + 10 * i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        toolkit::PixelBuffer taken;
        for (const auto latency : c.latencies) {
            rig.clock->advance(16ms);
            rig.submit(kGrey, latency);
            ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
            ManualRegistrar::release(taken);
        }
        const PresenterStats stats = rig.presenter->stats();
        EXPECT_EQ(stats.callback_latency_ms.count(), c.latencies.size());
        EXPECT_DOUBLE_EQ(stats.callback_latency_ms.percentile95(), c.p95_ms);
    }
}

TEST(TexturePresenter, CallbackCountsEachDistinctFrameOnce) {
    Rig rig;
    toolkit::PixelBuffer taken;
    EXPECT_EQ(rig.registrar.take(rig.id(), taken), nullptr);
    PresenterStats stats = rig.presenter->stats();
    EXPECT_EQ(stats.consumed, 0u);
    EXPECT_TRUE(stats.callback_latency_ms.empty());
    EXPECT_FALSE(stats.display.complete);

    rig.submit(kGrey, 7ms);  // ready 7 ms before the readback ended
    rig.clock->advance(3ms);
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
        ManualRegistrar::release(taken);
    }
    stats = rig.presenter->stats();
    EXPECT_EQ(stats.published, 1u);
    EXPECT_EQ(stats.consumed, 1u);
    EXPECT_EQ(stats.interpolated_consumed, 0u);
    EXPECT_EQ(stats.callback_latency_ms.count(), 1u);
    EXPECT_DOUBLE_EQ(stats.callback_latency_ms.percentile95(), 10.0);
    EXPECT_EQ(stats.display.per_second, 1.0);
    ASSERT_TRUE(stats.display.mean_latency_ms.has_value());
    EXPECT_DOUBLE_EQ(*stats.display.mean_latency_ms, 10.0);
    EXPECT_EQ(stats.source.per_second, 1.0);
    EXPECT_DOUBLE_EQ(*stats.source.mean_latency_ms, 7.0);
    EXPECT_FALSE(stats.source.complete);

    rig.clock->advance(1s);
    stats = rig.presenter->stats();
    EXPECT_TRUE(stats.display.complete);
    EXPECT_EQ(stats.display.per_second, 0.0);
    EXPECT_FALSE(stats.display.mean_latency_ms.has_value());
}

TEST(TexturePresenter, ReleaseAfterResetFromAnotherThreadIsSafe) {
    Rig rig;
    rig.submit(Bgra{1, 2, 3, 255});
    toolkit::PixelBuffer taken;
    ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);
    rig.presenter->reset("");
    rig.clock->advance(20ms);
    rig.submit(Bgra{9, 9, 9, 255});  // a new pool; the old buffer is only the holder's now
    std::uint8_t red = 0;
    std::thread ui([&] {
        red = taken.buffer[0];
        ManualRegistrar::release(taken);
    });
    ui.join();
    EXPECT_EQ(red, 3);
    EXPECT_EQ(rig.presenter->stats().published, 1u);
}

TEST(TexturePresenter, ConfigureAcceptsOnlyTheListedRates) {
    IdlePacing pacing;
    Rig rig(pacing_options(pacing.body()));
    rig.presenter->configure(false, 90);
    try {
        rig.presenter->configure(true, 75);
        FAIL() << "75 accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unsupported presentation target FPS");
    }
    EXPECT_EQ(rig.presenter->stats().target_fps, 90u);
    EXPECT_EQ(pacing.starts->load(), 0);
    {
        std::lock_guard lock(rig.state().mutex);
        EXPECT_FALSE(rig.state().interpolation);
    }
    for (std::uint32_t fps : {30u, 60u, 90u, 120u, 144u}) {
        rig.presenter->configure(true, fps);
        EXPECT_EQ(rig.presenter->stats().target_fps, fps);
    }
    rig.presenter->configure(false, 60);  // joins the thread
    EXPECT_EQ(pacing.starts->load(), 1) << "one presentation thread while interpolation stays on";
    rig.presenter->configure(true, 60);
    rig.presenter->configure(false, 60);
    EXPECT_EQ(pacing.starts->load(), 2);
}

TEST(TexturePresenter, SwitchingInterpolationOffPublishesTheNewestPendingFrame) {
    IdlePacing pacing;
    Rig rig(pacing_options(pacing.body()));
    rig.presenter->configure(true, 60);
    for (int i = 0; i < 3; ++i) {
        rig.clock->advance(30ms);
        rig.submit();
    }
    const int marks = rig.registrar.marks;
    rig.presenter->configure(false, 60);
    EXPECT_EQ(rig.registrar.marks, marks + 1);
    auto& s = rig.state();
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.published->id, 3u);
    EXPECT_TRUE(s.pending.empty());
}

TEST(TexturePresenter, ThreadEndedOnAnErrorFallsBackAndIsJoinedBeforeARestart) {
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto pacing = [runs](std::stop_token stop) {
        if (runs->fetch_add(1) == 0) throw std::runtime_error("Incompatible interpolation pair");
        std::mutex mutex;
        std::condition_variable_any idle;
        std::unique_lock lock(mutex);
        idle.wait(lock, stop, [] { return false; });
    };
    Rig rig(pacing_options(pacing));
    rig.presenter->configure(true, 60);
    rig.submit();
    rig.clock->advance(30ms);
    rig.submit();
    ASSERT_TRUE(eventually([&] { return !rig.presenter->stats().error.empty(); }));
    EXPECT_EQ(rig.presenter->stats().error, "Incompatible interpolation pair");
    {
        auto& s = rig.state();
        std::lock_guard lock(s.mutex);
        EXPECT_FALSE(s.interpolation);
        EXPECT_EQ(s.published->id, 2u) << "the newest pending frame is published";
    }
    // Direct presentation from now on.
    const int marks = rig.registrar.marks;
    rig.clock->advance(30ms);
    rig.submit();
    EXPECT_EQ(rig.registrar.marks, marks + 1);

    // Switching it on again joins the ended thread and starts a new one.
    rig.presenter->configure(true, 60);
    ASSERT_TRUE(eventually([&] { return runs->load() == 2; }));
    rig.presenter->configure(false, 60);
}

TEST(TexturePresenter, PresentationThreadPublishesTheNewestFrameWithoutSynthesisAtTheSourceRate) {
    Rig rig;
    rig.presenter->configure(true, 60);
    rig.submit();
    EXPECT_EQ(rig.registrar.marks, 1) << "a lone pending frame is published at once";
    rig.clock->advance(20ms);
    rig.submit();
    // A source as fast as the target: the thread shows the frame itself at
    // one of its next ticks. The clock moves on by up to three ticks while the
    // test waits, so a tick is due whenever the thread looks, and the frame
    // stays fresh.
    auto waited = 0ms;
    ASSERT_TRUE(eventually([&] {
        {
            std::lock_guard lock(rig.registrar.mutex);
            if (rig.registrar.marks == 2) return true;
        }
        if (waited < 50ms) {
            rig.clock->advance(1ms);
            waited += 1ms;
        }
        rig.state().wake.notify_all();
        return false;
    }));
    EXPECT_EQ(rig.state().published->id, 2u);
    EXPECT_FALSE(rig.state().published->interpolated);
    EXPECT_TRUE(rig.presenter->stats().error.empty());
    rig.presenter->reset("");
    EXPECT_TRUE(rig.presenter->stats().error.empty());
}

TEST(TexturePresenter, UnregisterRefusesAnEmptyCompletionAndKeepsTheStateForTheToolkit) {
    Rig rig;
    rig.submit();
    toolkit::PixelBuffer taken;
    ASSERT_NE(rig.registrar.take(rig.id(), taken), nullptr);

    EXPECT_THROW(rig.presenter->unregister(nullptr), std::bad_function_call);
    EXPECT_EQ(rig.id(), 1);
    EXPECT_TRUE(rig.registrar.unregistered.empty());

    int completions = 0;
    rig.presenter->unregister([&] { ++completions; });
    EXPECT_EQ(rig.id(), -1);
    EXPECT_EQ(rig.registrar.unregistered, std::vector<std::int64_t>{1});
    EXPECT_EQ(completions, 0) << "the toolkit completes later";

    rig.presenter->unregister([&] { completions += 10; });
    EXPECT_EQ(completions, 10) << "nothing registered: at once";

    // The presenter goes away first; the toolkit still holds the texture and a buffer.
    rig.presenter.reset();
    EXPECT_EQ(taken.buffer[3], 255);
    ManualRegistrar::release(taken);
    rig.registrar.complete_unregistrations();
    EXPECT_EQ(completions, 11);
}

TEST(TexturePresenter, DestructionUnregistersAStillRegisteredTexture) {
    Rig rig;
    rig.presenter.reset();
    EXPECT_EQ(rig.registrar.unregistered, std::vector<std::int64_t>{1});
    rig.registrar.complete_unregistrations();
}

TEST(TexturePresenter, FramesFromAnotherThreadAppearInTheTextureView) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    toolkit::testing::application();
    toolkit::RasterTextureRegistrar registrar;
    media::GpuDevice device;
    {
        TexturePresenter presenter(registrar);
        toolkit::TextureView view(registrar);
        view.resize(32, 16);
        view.set_texture(presenter.texture_id());
        view.show();

        std::thread session([&] {
            presenter.submit(solid_frame(device, 8, 4, Bgra{0, 0, 255, 255}), std::chrono::steady_clock::now());
        });
        session.join();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return view.painted_serial() > 0; }));
        QImage shot = view.grab().toImage();
        EXPECT_EQ(shot.pixelColor(16, 8), QColor(255, 0, 0));
        EXPECT_EQ(presenter.stats().consumed, 1u);

        std::thread second([&] {
            presenter.submit(solid_frame(device, 8, 4, Bgra{0, 255, 0, 255}), std::chrono::steady_clock::now());
        });
        second.join();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return view.painted_serial() > 1; }));
        EXPECT_EQ(view.grab().toImage().pixelColor(16, 8), QColor(0, 255, 0));

        std::atomic<bool> done = false;
        presenter.unregister([&] { done = true; });
        ASSERT_TRUE(toolkit::testing::run_until([&] { return done.load(); }));
    }
}

}  // namespace
}  // namespace remote::viewer
