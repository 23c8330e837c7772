// test-labels: unit
#include "remote/viewer/motion_interpolator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace remote::viewer {

struct MotionInterpolatorTestAccess {
    static std::vector<BlockMotion>& forward(MotionInterpolator& m) { return m.forward_; }
    static std::vector<BlockMotion>& backward(MotionInterpolator& m) { return m.backward_; }
    static std::uint32_t grid_width(const MotionInterpolator& m) { return m.grid_width_; }
};

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Access = MotionInterpolatorTestAccess;

struct Rgb {
    std::uint8_t r, g, b;
};

PublishedFrame solid(std::uint32_t width, std::uint32_t height, Rgb colour) {
    PublishedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        frame.pixels[i] = colour.r;
        frame.pixels[i + 1] = colour.g;
        frame.pixels[i + 2] = colour.b;
        frame.pixels[i + 3] = 255;
    }
    return frame;
}

// A grey picture with a noise-textured rectangle whose left edge is at `left`.
PublishedFrame textured(std::uint32_t width, std::uint32_t height, int left, int top = 16, int block_width = 80,
                        int block_height = 64) {
    PublishedFrame frame = solid(width, height, {90, 90, 90});
    for (int y = top; y < top + block_height && y < static_cast<int>(height); ++y) {
        for (int x = std::max(left, 0); x < left + block_width && x < static_cast<int>(width); ++x) {
            std::uint32_t h =
                static_cast<std::uint32_t>(x - left) * 73856093u ^ static_cast<std::uint32_t>(y - top) * 19349663u;
            h = (h ^ (h >> 13)) * 0x5bd1e995u;
            h ^= h >> 15;
            std::uint8_t* p = frame.pixels.data() + (std::size_t(y) * width + x) * 4;
            p[0] = static_cast<std::uint8_t>(h);
            p[1] = static_cast<std::uint8_t>(h >> 8);
            p[2] = static_cast<std::uint8_t>(h >> 16);
        }
    }
    return frame;
}

const std::uint8_t* pixel(const FreshBytes& pixels, std::uint32_t width, int x, int y) {
    return pixels.data() + (std::size_t(y) * width + x) * 4;
}

TEST(MotionInterpolator, TexturedBlockMovedByEightPixelsIsHalfwayAtPhaseHalf) {
    const PublishedFrame a = textured(160, 90, 32);
    const PublishedFrame b = textured(160, 90, 40);
    MotionInterpolator interpolator(2);
    interpolator.prepare(a, b);

    // Blocks whose samples lie inside the rectangle in the source frame.
    const std::uint32_t grid = Access::grid_width(interpolator);
    ASSERT_EQ(grid, 10u);
    for (std::uint32_t j = 1; j <= 4; ++j) {
        for (std::uint32_t i = 2; i <= 6; ++i) {
            const BlockMotion& f = Access::forward(interpolator)[j * grid + i];
            EXPECT_EQ(f.vx, 8) << i << "," << j;
            EXPECT_EQ(f.vy, 0) << i << "," << j;
            EXPECT_LT(f.score, 0.001f);
        }
        for (std::uint32_t i = 3; i <= 6; ++i) {
            const BlockMotion& r = Access::backward(interpolator)[j * grid + i];
            EXPECT_EQ(r.vx, -8) << i << "," << j;
            EXPECT_EQ(r.vy, 0) << i << "," << j;
        }
    }
    EXPECT_EQ(Access::forward(interpolator)[0].vx, 0) << "the flat corner stays put";

    const InterpolatedPicture half = interpolator.render(0.5f);
    ASSERT_EQ(half.width, 160u);
    ASSERT_EQ(half.height, 90u);
    ASSERT_EQ(half.pixels.size(), 160u * 90 * 4);
    int mismatches = 0;
    for (int y = 24; y < 72; ++y) {
        for (int x = 52; x < 100; ++x) {
            const std::uint8_t* got = pixel(half.pixels, 160, x, y);
            const std::uint8_t* want = pixel(a.pixels, 160, x - 4, y);
            if (std::memcmp(got, want, 4) != 0) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0) << "the interior shows the rectangle 4 pixels along";

    // The ends of the phase range give the inputs.
    EXPECT_EQ(interpolator.render(0.0f).pixels, a.pixels);
    EXPECT_EQ(interpolator.render(1.0f).pixels, b.pixels);
}

TEST(MotionInterpolator, RefusesBadPhasesAndIncompatiblePairs) {
    MotionInterpolator interpolator(1);
    EXPECT_THAT([&] { interpolator.render(0.5f); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid interpolation phase")))
        << "before any prepare";

    const PublishedFrame grey = solid(160, 90, {100, 100, 100});
    PublishedFrame short_buffer = grey;
    short_buffer.pixels.pop_back();
    struct Pair {
        const char* name;
        PublishedFrame second;
    };
    const Pair refused[] = {
        {"black and white", solid(160, 90, {255, 255, 255})},
        {"other size", solid(90, 160, {100, 100, 100})},
        {"byte count off", short_buffer},
        {"empty", PublishedFrame{}},
    };
    for (const Pair& pair : refused) {
        const PublishedFrame& first = pair.second.pixels.empty() ? pair.second : grey;
        EXPECT_THAT([&] { interpolator.prepare(first, pair.second); },
                    ThrowsMessage<std::invalid_argument>(StrEq("Incompatible interpolation pair")))
            << pair.name;
    }
    EXPECT_THAT([&] { interpolator.render(0.0f); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid interpolation phase")))
        << "refused pairs prepare nothing";

    interpolator.prepare(grey, solid(160, 90, {120, 120, 120}));
    for (float phase : {-0.1f, 1.5f, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_THAT([&] { interpolator.render(phase); },
                    ThrowsMessage<std::invalid_argument>(StrEq("Invalid interpolation phase")))
            << phase;
    EXPECT_NO_THROW(interpolator.render(0.0f));
    EXPECT_NO_THROW(interpolator.render(1.0f));

    // A refused pair leaves the previous one usable.
    EXPECT_THROW(interpolator.prepare(grey, solid(160, 90, {0, 0, 0})), std::invalid_argument);
    EXPECT_EQ(interpolator.render(1.0f).pixels[0], 120);
}

TEST(MotionInterpolator, BlendsOnlyWhereBothFieldsAgreeAndMatchWell) {
    const Rgb from{100, 100, 100};
    const Rgb to{130, 130, 130};
    const PublishedFrame a = solid(160, 90, from);
    const PublishedFrame b = solid(160, 90, to);
    enum Expect { kA, kB, kBlend };
    struct Case {
        const char* name;
        BlockMotion forward;
        BlockMotion backward;
        float phase;
        int x;
        Expect expect;
    };
    const Case cases[] = {
        {"agreeing vectors", {5, 0, 0.01f}, {-5, 0, 0.01f}, 0.4f, 80, kBlend},
        {"agreeing vectors, later phase", {5, 0, 0.01f}, {-5, 0, 0.01f}, 0.6f, 80, kBlend},
        {"disagree by 10, nearer a", {5, 0, 0.01f}, {5, 0, 0.01f}, 0.4f, 80, kA},
        {"disagree by 10, nearer b", {5, 0, 0.01f}, {5, 0, 0.01f}, 0.6f, 80, kB},
        {"disagree by 3", {5, 0, 0.01f}, {-2, 0, 0.01f}, 0.4f, 80, kA},
        {"disagree by 2", {5, 0, 0.01f}, {-3, 0, 0.01f}, 0.4f, 80, kBlend},
        {"disagree vertically by 4", {0, 4, 0.01f}, {0, 0, 0.01f}, 0.5f, 80, kB},
        {"poor forward match", {5, 0, 0.075f}, {-5, 0, 0.01f}, 0.4f, 80, kA},
        {"fair forward match", {5, 0, 0.065f}, {-5, 0, 0.01f}, 0.4f, 80, kBlend},
        {"poor backward match", {5, 0, 0.01f}, {-5, 0, 0.075f}, 0.6f, 80, kB},
        {"source left of the picture", {5, 0, 0.01f}, {-5, 0, 0.01f}, 0.4f, 1, kA},
        {"destination right of the picture", {5, 0, 0.01f}, {-5, 0, 0.01f}, 0.4f, 157, kA},
    };
    MotionInterpolator interpolator(2);
    interpolator.prepare(a, b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (BlockMotion& m : Access::forward(interpolator)) m = c.forward;
        for (BlockMotion& m : Access::backward(interpolator)) m = c.backward;
        const InterpolatedPicture picture = interpolator.render(c.phase);
        const std::uint8_t* got = pixel(picture.pixels, 160, c.x, 45);
        const double blend = (1 - c.phase) * from.r + c.phase * to.r;
        const double want = c.expect == kA ? from.r : c.expect == kB ? to.r : blend;
        for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(got[channel], want, 0.51) << channel;
        EXPECT_EQ(got[3], 255);
    }
}

TEST(MotionInterpolator, OnePixelPairAndPartialBlocks) {
    MotionInterpolator interpolator(1);
    PublishedFrame a = solid(1, 1, {10, 20, 30});
    a.pixels[3] = 0;
    interpolator.prepare(a, solid(1, 1, {10, 20, 30}));
    const InterpolatedPicture one = interpolator.render(0.25f);
    EXPECT_EQ(one.width, 1u);
    EXPECT_EQ(one.height, 1u);
    EXPECT_EQ(one.pixels, (FreshBytes{10, 20, 30, 255}));

    // 170 x 50: a partial last block column and row; the same result whatever
    // the number of threads.
    const PublishedFrame c = textured(170, 50, 100, 10, 70, 40);
    const PublishedFrame d = textured(170, 50, 104, 11, 70, 40);
    MotionInterpolator single(1);
    MotionInterpolator several(3);
    single.prepare(c, d);
    several.prepare(c, d);
    ASSERT_EQ(Access::grid_width(single), 11u);
    EXPECT_EQ(Access::forward(single).size(), 11u * 4);
    const auto& fs = Access::forward(single);
    const auto& fm = Access::forward(several);
    for (std::size_t i = 0; i < fs.size(); ++i) {
        EXPECT_EQ(fs[i].vx, fm[i].vx);
        EXPECT_EQ(fs[i].vy, fm[i].vy);
        EXPECT_EQ(fs[i].score, fm[i].score);
    }
    EXPECT_EQ(single.render(0.3f).pixels, several.render(0.3f).pixels);
    // Reused buffers after a size change and back.
    single.prepare(a, a);
    single.prepare(c, d);
    EXPECT_EQ(single.render(0.3f).pixels, several.render(0.3f).pixels);
}

}  // namespace
}  // namespace remote::viewer
