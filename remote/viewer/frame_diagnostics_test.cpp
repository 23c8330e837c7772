// test-labels: unit
#include "remote/viewer/frame_diagnostics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/viewer/presenter_test_support.hpp"
#include "remote/viewer/texture_presenter.hpp"
#include "testing/temp_folder.hpp"

namespace remote::viewer {
namespace {

using namespace std::chrono_literals;
using testing::Bgra;
using testing::blank_frame;
using testing::ManualClock;
using testing::ManualRegistrar;
using testing::solid_frame;

const std::string kHeader =
    "event,utc_ms,sequence,media_100ns,width,height,black_pixels,total_pixels,min_alpha,max_alpha,readback_age_us";

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "every line ends in a line feed";
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\n', start);
        EXPECT_EQ(all.find('\r', start) == std::string::npos || all.find('\r', start) > end, true);
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Copies finish only when the test says so.
class ManualFence final : public media::GpuFence {
public:
    std::uint64_t signal() override { return ++signalled; }
    int completed(std::uint64_t& value) override {
        value = done;
        return error;
    }
    std::uint64_t signalled = 0;
    std::uint64_t done = 0;
    int error = 0;
};

class ScopedEnv {
public:
    explicit ScopedEnv(const char* value) {
        if (value == nullptr) {
            ::unsetenv("ZERAV_FRAME_DIAGNOSTICS");
        } else {
            ::setenv("ZERAV_FRAME_DIAGNOSTICS", value, 1);
        }
    }
    ~ScopedEnv() { ::unsetenv("ZERAV_FRAME_DIAGNOSTICS"); }
};

TEST(FrameDiagnostics, SwitchedOnOnlyByExactlyOne) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{nullptr, false}, {"0", false}, {"10", false}, {"true", false},
                          {"1 ", false},    {"", false},  {"1", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        ScopedEnv env(c.value);
        EXPECT_EQ(frame_diagnostics_enabled(), c.on);

        test_support::TempFolder folder("frame-diagnostics");
        ManualRegistrar registrar;
        TexturePresenter presenter(registrar);
        presenter.reset((folder / "session.json").string());
        EXPECT_EQ(std::filesystem::exists((folder / "session.json.frames.csv").string()), c.on);
        presenter.reset("");
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
            c.on ? 1 : 0)
            << "an empty metrics path opens nothing";
    }
}

TEST(FrameDiagnostics, NewReportHoldsTheHeaderAndTheStartRow) {
    test_support::TempFolder folder("frame-diagnostics");
    auto clock = std::make_shared<ManualClock>();
    clock->utc = 17'000'000'123'456'789;
    { FrameDiagnostics diagnostics((folder / "m").string(), clock); }
    EXPECT_EQ(lines_of((folder / "m.frames.csv").string()),
              (std::vector<std::string>{kHeader, "start_no_pixels_saved,1700000012345,0"}));

    try {
        FrameDiagnostics nowhere((folder / "missing/m").string(), clock);
        FAIL() << "opened a report in a missing folder";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot open receiver frame diagnostic report");
    }
}

TEST(FrameDiagnostics, PresenterWritesCallbackFocusAndFrameRows) {
    ScopedEnv env("1");
    test_support::TempFolder folder("frame-diagnostics");
    auto clock = std::make_shared<ManualClock>();
    ManualRegistrar registrar;
    media::GpuDevice device;
    TexturePresenterOptions options;
    options.clock = clock;
    TexturePresenter presenter(registrar, options);
    presenter.reset((folder / "r").string());

    toolkit::PixelBuffer taken;
    EXPECT_EQ(registrar.take(presenter.texture_id(), taken), nullptr);  // callback_empty

    clock->utc = 17'000'000'010'000'000;  // ms 1700000001000
    media::GpuFrame first = solid_frame(device, 4, 2, Bgra{200, 200, 200, 255});
    first.time = 123456;
    presenter.submit(std::move(first), clock->steady_now());
    ASSERT_NE(registrar.take(presenter.texture_id(), taken), nullptr);  // callback 1
    ManualRegistrar::release(taken);
    presenter.focus_changed(false);

    clock->advance(2500us);
    clock->utc = 17'000'000'020'000'000;  // ms 1700000002000
    presenter.submit(solid_frame(device, 4, 2, Bgra{200, 200, 200, 255}), clock->steady_now());
    presenter.focus_changed(true);
    presenter.reset("");  // closes the report

    EXPECT_EQ(lines_of((folder / "r.frames.csv").string()), (std::vector<std::string>{
                                                                kHeader,
                                                                "start_no_pixels_saved,1700000000000,0",
                                                                "callback_empty,1700000000000,0",
                                                                "callback,1700000001000,1",
                                                                "focus_lost,1700000001000,1",
                                                                "frame,1700000001000,1,123456,4,2,0,8,255,255,2500",
                                                                "focus_gained,1700000002000,2",
                                                            }));
}

TEST(FrameDiagnostics, BlackPixelsAndAlphaRange) {
    test_support::TempFolder folder("frame-diagnostics");
    auto clock = std::make_shared<ManualClock>();
    media::GpuDevice device;
    {
        FrameDiagnostics diagnostics((folder / "b").string(), clock);
        diagnostics.sample(solid_frame(device, 3, 2, Bgra{15, 15, 15, 255}), 1);
        media::GpuFrame almost = solid_frame(device, 3, 2, Bgra{15, 15, 15, 200});
        almost.texture->slice(0)[2] = 16;  // pixel 0: R = 16 is not black
        almost.texture->slice(0)[4 + 3] = 7;
        diagnostics.sample(almost, 2);
        // Only the frame's rectangle counts, not the rest of its texture.
        diagnostics.sample(solid_frame(device, 1, 1, Bgra{0, 0, 0, 9}, 4, 4), 3);
        diagnostics.collect();
        // A decoded NV12 picture handed over as it is: black top row (Y 16),
        // white bottom row (Y 235), grey chroma; converted alpha is opaque.
        media::GpuFrame decoded = blank_frame(device, media::TextureFormat::nv12, 4, 2);
        auto planes = decoded.texture->slice(0);
        std::fill(planes.begin(), planes.begin() + 4, std::uint8_t{16});
        std::fill(planes.begin() + 4, planes.begin() + 8, std::uint8_t{235});
        std::fill(planes.begin() + 8, planes.end(), std::uint8_t{128});
        diagnostics.sample(decoded, 4);
        diagnostics.collect();
    }
    const auto lines = lines_of((folder / "b.frames.csv").string());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[2], "frame,1700000000000,1,0,3,2,6,6,255,255,0");
    EXPECT_EQ(lines[3], "frame,1700000000000,2,0,3,2,5,6,7,200,0");
    EXPECT_EQ(lines[4], "frame,1700000000000,3,0,1,1,1,1,9,9,0");
    EXPECT_EQ(lines[5], "frame,1700000000000,4,0,4,2,4,8,255,255,0");

    FrameDiagnostics diagnostics((folder / "c").string(), clock);
    media::GpuFrame odd_nv12 = blank_frame(device, media::TextureFormat::nv12, 3, 2, 4, 2);
    media::GpuFrame oversized = solid_frame(device, 4, 2, Bgra{});
    oversized.width = 5;
    for (const media::GpuFrame* frame : {&odd_nv12, &oversized}) {
        try {
            diagnostics.sample(*frame, 1);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Receiver diagnostic requires visible BGRA8 output");
        }
    }
}

TEST(FrameDiagnostics, FourthFrameWhileThreeCopiesArePendingIsSkipped) {
    ScopedEnv env("1");
    test_support::TempFolder folder("frame-diagnostics");
    auto clock = std::make_shared<ManualClock>();
    auto fence = std::make_shared<ManualFence>();
    ManualRegistrar registrar;
    media::GpuDevice device;
    TexturePresenterOptions options;
    options.clock = clock;
    options.diagnostics_fence = fence;
    TexturePresenter presenter(registrar, options);
    presenter.reset((folder / "busy").string());
    for (int i = 0; i < 4; ++i) {
        clock->advance(16ms);
        presenter.submit(solid_frame(device, 2, 2, Bgra{50, 50, 50, 255}), clock->steady_now());
    }
    EXPECT_EQ(presenter.stats().published, 4u) << "the presenter never waits for the diagnostics";

    // The copies finish: the next sample writes their rows first.
    fence->done = fence->signalled;
    clock->advance(1ms);
    presenter.submit(solid_frame(device, 2, 2, Bgra{50, 50, 50, 255}), clock->steady_now());
    presenter.reset("");

    EXPECT_EQ(lines_of((folder / "busy.frames.csv").string()), (std::vector<std::string>{
                                                                   kHeader,
                                                                   "start_no_pixels_saved,1700000000000,0",
                                                                   "sample_skipped_busy,1700000000000,4",
                                                                   "frame,1700000000000,1,0,2,2,0,4,255,255,49000",
                                                                   "frame,1700000000000,2,0,2,2,0,4,255,255,33000",
                                                                   "frame,1700000000000,3,0,2,2,0,4,255,255,17000",
                                                               }));

    // A fence that cannot tell fails the sampling.
    FrameDiagnostics broken((folder / "broken").string(), clock, fence);
    broken.sample(solid_frame(device, 2, 2, Bgra{}), 1);
    fence->error = 5;
    EXPECT_THROW(broken.collect(), std::runtime_error);
}

TEST(FrameDiagnostics, TenMinuteLimitRowIsWrittenOnceAndNothingFollows) {
    test_support::TempFolder folder("frame-diagnostics");
    auto clock = std::make_shared<ManualClock>();
    media::GpuDevice device;
    {
        FrameDiagnostics diagnostics((folder / "l").string(), clock);
        clock->advance(600s - 1ns);
        diagnostics.event("callback", 7);
        EXPECT_TRUE(diagnostics.within_limit());
        clock->advance(1ns);
        clock->utc = 17'000'006'000'000'000;
        diagnostics.event("callback", 8);
        EXPECT_FALSE(diagnostics.within_limit());
        diagnostics.event("focus_lost", 9);
        diagnostics.sample(solid_frame(device, 2, 2, Bgra{}), 10);
        diagnostics.collect();
        clock->advance(600s);
        EXPECT_FALSE(diagnostics.within_limit());
    }
    EXPECT_EQ(lines_of((folder / "l.frames.csv").string()),
              (std::vector<std::string>{kHeader, "start_no_pixels_saved,1700000000000,0", "callback,1700000000000,7",
                                        "limit_10_minutes,1700000600000,0"}));
}

TEST(FrameDiagnostics, EventsAreFlushedAtMostOncePerSecond) {
    test_support::TempFolder folder("frame-diagnostics");
    auto clock = std::make_shared<ManualClock>();
    FrameDiagnostics diagnostics((folder / "f").string(), clock);
    diagnostics.event("callback", 1);
    EXPECT_EQ(lines_of((folder / "f.frames.csv").string()).size(), 0u) << "still buffered";
    clock->advance(1s);
    diagnostics.event("callback", 2);
    EXPECT_EQ(lines_of((folder / "f.frames.csv").string()).size(), 4u);
}

}  // namespace
}  // namespace remote::viewer
