// test-labels: unit
// The paced presentation of the texture presenter with interpolation on: the
// pacing passes driven one by one on a clock the test moves, and the
// presentation thread itself with prepared pending frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/viewer/motion_interpolator.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "remote/viewer/texture_presenter.hpp"
#include "remote/viewer/texture_presenter_state.hpp"

namespace remote::viewer {

struct TexturePresenterTestAccess {
    static TexturePresenter::State& state(TexturePresenter& presenter) { return *presenter.state_; }
    static void publish(TexturePresenter& presenter, std::int64_t now) { presenter.publish(now); }
};

namespace {

using namespace std::chrono_literals;
using testing::ManualRegistrar;

constexpr std::uint32_t kWidth = 160;
constexpr std::uint32_t kHeight = 90;
constexpr std::int64_t kMs = 1'000'000;

// A steady clock the test moves; a hook armed by the test runs (once) inside
// the next reading, on the reading thread.
class HookClock final : public PresenterClock {
public:
    std::chrono::steady_clock::time_point steady_now() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook.swap(hook_);
        }
        if (hook) hook();
        return steady_.load();
    }
    std::int64_t utc_100ns() override { return 17'000'000'000'000'000; }

    void advance(std::int64_t ns) { steady_.store(steady_.load() + std::chrono::nanoseconds(ns)); }
    std::int64_t now() const { return steady_ns(steady_.load()); }
    void arm(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    std::atomic<std::chrono::steady_clock::time_point> steady_{std::chrono::steady_clock::time_point{} + 1000s};
    std::mutex mutex_;
    std::function<void()> hook_;
};

// Frame k: a grey picture with a noise-textured rectangle 2 pixels further
// right than in frame k - 1 (consecutive frames are similar). R G B A.
PublishedFrame picture(int k) {
    PublishedFrame frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.pixels.assign(std::size_t{kWidth} * kHeight * 4, 90);
    const int left = 30 + 2 * k;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* p = frame.pixels.data() + (std::size_t{y} * kWidth + x) * 4;
            p[3] = 255;
            const int u = static_cast<int>(x) - left;
            if (u < 0 || u >= 70 || y < 15 || y >= 75) continue;
            std::uint32_t h = static_cast<std::uint32_t>(u) * 2654435761u ^ (y * 40503u);
            h ^= h >> 15;
            h *= 0x2c1b3c6du;
            h ^= h >> 12;
            p[0] = static_cast<std::uint8_t>(h);
            p[1] = static_cast<std::uint8_t>(h >> 8);
            p[2] = static_cast<std::uint8_t>(h >> 16);
        }
    }
    return frame;
}

media::GpuFrame to_gpu(media::GpuDevice& device, const PublishedFrame& rgba) {
    media::TextureDesc desc;
    desc.width = rgba.width;
    desc.height = rgba.height;
    desc.format = media::TextureFormat::bgra8;
    auto texture = device.create_texture(desc, "Create test frame");
    auto bytes = texture->slice(0);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
        for (std::uint32_t x = 0; x < rgba.width; ++x) {
            const std::uint8_t* from = rgba.pixels.data() + (std::size_t{y} * rgba.width + x) * 4;
            std::uint8_t* to = bytes.data() + std::size_t{y} * texture->row_pitch() + std::size_t{x} * 4;
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    }
    media::GpuFrame frame;
    frame.texture = std::move(texture);
    frame.width = rgba.width;
    frame.height = rgba.height;
    return frame;
}

// A presentation-thread body that only waits for its stop, so that the test
// drives the pacing passes itself.
void idle(std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
}

template <class Done>
bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

struct Rig {
    std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
    ManualRegistrar registrar;
    media::GpuDevice device;
    std::unique_ptr<TexturePresenter> presenter;
    std::vector<std::int64_t> times;  // submit time of frame k

    // passes: the test drives the pacing passes; otherwise the presentation
    // thread runs them.
    explicit Rig(bool passes) {
        TexturePresenterOptions options;
        options.clock = clock;
        if (passes) options.pacing = idle;
        presenter = std::make_unique<TexturePresenter>(registrar, std::move(options));
    }

    TexturePresenter::State& state() { return TexturePresenterTestAccess::state(*presenter); }

    void submit(const PublishedFrame& rgba) {
        times.push_back(clock->now());
        presenter->submit(to_gpu(device, rgba), clock->steady_now());
    }

    // One pacing pass now; then the UI takes the published frame, as it
    // would after the announcement.
    void pass() {
        TexturePresenterTestAccess::publish(*presenter, clock->now());
        toolkit::PixelBuffer taken;
        if (registrar.take(presenter->texture_id(), taken) != nullptr) ManualRegistrar::release(taken);
    }

    int marks() {
        std::lock_guard lock(registrar.mutex);
        return registrar.marks;
    }

    std::shared_ptr<PublishedFrame> published() {
        std::lock_guard lock(state().mutex);
        return state().published;
    }

    // The pending frame pushed by hand (the presentation-thread tests).
    std::shared_ptr<PublishedFrame> pending_frame(const PublishedFrame& rgba, std::int64_t time) {
        auto frame = std::make_shared<PublishedFrame>(rgba);
        frame->time = time;
        frame->ready = time;
        frame->id = ++state().last_id;
        state().pending.push_back(frame);
        return frame;
    }
};

TEST(TexturePresenterPacing, SixtyToSixtyNeverSynthesizesAndPublishesEachFrameOnce) {
    Rig rig(true);
    rig.presenter->configure(true, 60);
    rig.submit(picture(0));
    for (int k = 1; k <= 20; ++k) {
        rig.clock->advance(16'666'667 - 8 * kMs);
        rig.submit(picture(k));
        const int marks = rig.registrar.marks;
        rig.pass();
        EXPECT_EQ(rig.registrar.marks, marks + 1) << k;
        rig.clock->advance(8 * kMs);
        rig.pass();  // a second tick before the next frame: nothing new
        EXPECT_EQ(rig.registrar.marks, marks + 1) << k;
        const auto published = rig.published();
        EXPECT_FALSE(published->interpolated);
        EXPECT_EQ(published->id, static_cast<std::uint64_t>(k + 1));
    }
    auto& s = rig.state();
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.interpolator, nullptr) << "never needed";
    EXPECT_EQ(s.stats.interpolated_consumed, 0u);
}

TEST(TexturePresenterPacing, ThirtyToOneTwentyShowsSynthesizedFramesAtThePresentationTime) {
    Rig rig(true);
    rig.presenter->configure(true, 120);
    std::vector<PublishedFrame> frames;
    frames.push_back(picture(0));
    rig.submit(frames[0]);
    MotionInterpolator reference(1);
    int created = 0;
    int synthesized = 0;
    std::int64_t previous_g = 0;
    for (int k = 1; k <= 12; ++k) {
        rig.clock->advance(33'333'333);
        frames.push_back(picture(k));
        rig.submit(frames[k]);
        for (int tick = 0; tick < 4; ++tick) {
            SCOPED_TRACE(::testing::Message() << "frame " << k << ", tick " << tick);
            if (tick > 0) rig.clock->advance(8'333'000);
            double source_interval = 0;
            bool had_interpolator = false;
            std::int64_t last_published = 0;
            {
                std::lock_guard lock(rig.state().mutex);
                source_interval = rig.state().source_interval_ms;
                had_interpolator = rig.state().interpolator != nullptr;
                last_published = rig.state().last_published_time;
            }
            const std::int64_t now = rig.clock->now();
            const double delay_ms = std::clamp(source_interval + 2.0, 8.0, 100.0);
            const std::int64_t g = now - static_cast<std::int64_t>(delay_ms * 1e6);
            rig.pass();

            // The submitted pair that brackets g, if any.
            int first = -1;
            for (int i = std::max(0, k - 3); i < k; ++i)
                if (rig.times[i] <= g && g < rig.times[i + 1]) first = i;
            const auto published = rig.published();
            if (first < 0 || g <= last_published) continue;
            if (!had_interpolator) {
                ++created;
                EXPECT_FALSE(published->interpolated) << "the first pass only makes the interpolator";
                EXPECT_EQ(published->id, static_cast<std::uint64_t>(k + 1)) << "and shows the newest frame";
                continue;
            }
            ASSERT_TRUE(published->interpolated);
            ++synthesized;
            EXPECT_GT(g, previous_g);
            previous_g = g;
            const float phase =
                static_cast<float>((static_cast<double>(g - rig.times[first]) / 1e9) /
                                   (static_cast<double>(rig.times[first + 1] - rig.times[first]) / 1e9));
            reference.prepare(frames[first], frames[first + 1]);
            EXPECT_TRUE(reference.render(phase).pixels == published->pixels) << "phase " << phase;
            EXPECT_EQ(published->ready, rig.times[first + 1]);
            std::lock_guard lock(rig.state().mutex);
            EXPECT_EQ(rig.state().last_published_time, g);
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_GE(synthesized, 35);
    const PresenterStats stats = rig.presenter->stats();
    EXPECT_EQ(stats.interpolated_consumed, static_cast<std::uint64_t>(synthesized));
    EXPECT_EQ(stats.interpolation_skipped, 0u);
    EXPECT_TRUE(stats.error.empty());
}

// Runs the 30 -> 120 pacing until a pass has shown a synthesized frame.
void warm_up(Rig& rig) {
    rig.presenter->configure(true, 120);
    for (int k = 0; k < 4; ++k) {
        rig.submit(picture(k));
        for (int tick = 0; tick < 4; ++tick) {
            rig.pass();
            rig.clock->advance(8'333'333);
        }
    }
    ASSERT_TRUE(rig.published()->interpolated);
}

TEST(TexturePresenterPacing, AnEpochChangeDuringSynthesisDropsTheResult) {
    Rig rig(true);
    warm_up(rig);
    // A new pair: the next pass synthesizes between frames 3 and 4.
    rig.submit(picture(4));
    const double work_before = rig.presenter->stats().interpolation_work_ms;

    // While the pass synthesizes (state unlocked), a dissimilar frame arrives.
    bool fired = false;
    PublishedFrame white;
    white.width = kWidth;
    white.height = kHeight;
    white.pixels.assign(std::size_t{kWidth} * kHeight * 4, 255);
    rig.clock->arm([&] {
        fired = true;
        rig.submit(white);
    });
    const int marks = rig.registrar.marks;
    TexturePresenterTestAccess::publish(*rig.presenter, rig.clock->now());
    ASSERT_TRUE(fired);
    const auto published = rig.published();
    EXPECT_FALSE(published->interpolated);
    {
        std::lock_guard lock(rig.state().mutex);
        EXPECT_EQ(published->id, rig.state().last_id) << "the new frame, shown by submit during its hold-off";
        EXPECT_EQ(rig.state().prepared_second, rig.state().last_id - 1) << "the pair was prepared";
    }
    EXPECT_EQ(published->pixels[0], 255);
    EXPECT_EQ(rig.registrar.marks, marks + 1) << "only submit announced";
    EXPECT_EQ(rig.presenter->stats().interpolation_work_ms, work_before);
}

TEST(TexturePresenterPacing, PresentationThreadShowsASynthesizedFrameAndStopsWhenSwitchedOff) {
    Rig rig(false);
    const std::int64_t now = rig.clock->now();
    std::shared_ptr<PublishedFrame> newest;
    {
        auto& s = rig.state();
        std::lock_guard lock(s.mutex);
        s.published = rig.pending_frame(picture(0), now - 66'666'666);
        s.last_published_time = s.published->time;
        rig.pending_frame(picture(1), now - 33'333'333);
        newest = rig.pending_frame(picture(2), now);
        s.source_interval_ms = 33.333;
        s.interpolator = std::make_unique<MotionInterpolator>(1);
    }
    rig.presenter->configure(true, 120);
    ASSERT_TRUE(eventually([&] { return rig.marks() == 1; }));
    EXPECT_TRUE(rig.published()->interpolated);
    EXPECT_TRUE(rig.presenter->stats().error.empty());

    rig.presenter->configure(false, 120);
    auto& s = rig.state();
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.published, newest);
    EXPECT_EQ(s.interpolator, nullptr);
    EXPECT_TRUE(s.pending.empty());
}

TEST(TexturePresenterPacing, InterpolatorErrorSwitchesInterpolationOffAndKeepsItsText) {
    Rig rig(false);
    const std::int64_t now = rig.clock->now();
    PublishedFrame black = picture(0);
    std::fill(black.pixels.begin(), black.pixels.end(), 0);
    PublishedFrame white = black;
    std::fill(white.pixels.begin(), white.pixels.end(), 255);
    std::shared_ptr<PublishedFrame> newest;
    {
        // A dissimilar pair reaches the interpolator.
        auto& s = rig.state();
        std::lock_guard lock(s.mutex);
        s.published = rig.pending_frame(black, now - 60 * kMs);
        s.last_published_time = s.published->time;
        newest = rig.pending_frame(white, now - 10 * kMs);
        s.source_interval_ms = 33.333;
        s.interpolator = std::make_unique<MotionInterpolator>(1);
    }
    rig.presenter->configure(true, 120);
    // The presentation thread announces the fallback frame first and sets
    // the error text last.
    ASSERT_TRUE(eventually([&] { return !rig.presenter->stats().error.empty(); }));
    EXPECT_EQ(rig.marks(), 1) << "the fallback frame is announced";
    EXPECT_EQ(rig.presenter->stats().error, "Incompatible interpolation pair");
    {
        auto& s = rig.state();
        std::lock_guard lock(s.mutex);
        EXPECT_FALSE(s.interpolation);
        EXPECT_EQ(s.published, newest);
    }

    // Direct presentation from now on; the text stays until reset.
    rig.clock->advance(30 * kMs);
    rig.submit(picture(1));
    EXPECT_EQ(rig.registrar.marks, 2);
    EXPECT_EQ(rig.presenter->stats().error, "Incompatible interpolation pair");
    rig.presenter->reset("");
    EXPECT_TRUE(rig.presenter->stats().error.empty());
}

}  // namespace
}  // namespace remote::viewer
