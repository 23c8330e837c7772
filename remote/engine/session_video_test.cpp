// test-labels: unit
#include "remote/engine/session_video.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace remote::engine;
using namespace remote::lan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ReceivedVideoOrderTest, BoundaryDropsTheOldStreamAndMovesWithEachAcceptedFrame) {
    struct Case {
        const char* name;
        std::uint32_t boundary;
        std::vector<std::uint32_t> timestamps;
        std::vector<bool> accepted;
    };
    const Case cases[] = {
        {"before, after, then before the moved boundary", 3000, {1000, 4000, 2500}, {false, true, false}},
        {"the boundary itself starts the stream", 3000, {3000, 3000, 6000}, {true, true, true}},
        {"across the wrap", 4'294'967'000u, {4'294'966'000u, 200, 100}, {false, true, false}},
    };
    for (const Case& c : cases) {
        ReceivedVideoOrder order;
        order.accept(50);  // the old stream's base
        order.activate(c.boundary);
        std::vector<bool> accepted;
        for (std::uint32_t t : c.timestamps) {
            const bool fresh = !order.stale(t);
            if (fresh) order.accept(t);
            accepted.push_back(fresh);
        }
        EXPECT_EQ(accepted, c.accepted) << c.name;
    }
}

TEST(ReceivedVideoOrderTest, MediaTimeCountsFromTheFirstAcceptedFrameOfEachStream) {
    ReceivedVideoOrder order;
    EXPECT_FALSE(order.stale(1));  // no boundary before a quality change
    EXPECT_EQ(order.accept(4'294'960'000u), 0);
    EXPECT_EQ(order.accept(2704), 1'111'111);  // 10,000 ticks past the wrap
    order.activate(9000);
    EXPECT_EQ(order.accept(9000), 0);
    EXPECT_EQ(order.accept(12000), 333'333);
}

TEST(SessionVideoTest, FrameDurationsAndMediaTimes) {
    EXPECT_EQ(frame_duration(30), 333'333);
    EXPECT_EQ(frame_duration(60), 166'666);
    EXPECT_EQ(rtp_media_time(4'294'960'000u, 2704), 1'111'111);
    EXPECT_EQ(rtp_media_time(0, 90'000), 10'000'000);
    EXPECT_EQ(capture_interval(60), 16'666'666ns);
}

// A screen that changes on every pass of a 1 ms tick (with some late passes):
// the captures never exceed the rate over any window, and reach it.
TEST(CapturePacerTest, ABusyScreenIsCapturedAtTheRateAndNeverFaster) {
    for (const std::uint32_t fps : {30u, 60u}) {
        const Clock::time_point start{};
        CapturePacer pacer(capture_interval(fps), start);
        std::vector<Clock::time_point> taken;
        Clock::time_point now = start;
        for (int pass = 0; pass < 10'000; ++pass) {
            now += (pass % 7 == 0) ? 1700us : 1050us;  // the tick overshoots, sometimes by more
            if (pacer.due(now)) {
                pacer.taken(now);
                taken.push_back(now);
            }
        }
        const double seconds = std::chrono::duration<double>(now - start).count();
        EXPECT_GE(static_cast<double>(taken.size()), fps * seconds - 2) << fps;
        // Any window of one second holds at most fps + 1 captures.
        std::size_t first = 0;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            while (taken[i] - taken[first] >= 1s) ++first;
            EXPECT_LE(i - first + 1, fps + 1) << fps << " at " << i;
        }
    }
}

TEST(CapturePacerTest, AChangeAfterAStillScreenIsTakenAtOnce) {
    const Clock::time_point start{};
    CapturePacer pacer(capture_interval(60), start);
    ASSERT_TRUE(pacer.due(start));
    pacer.taken(start);
    EXPECT_FALSE(pacer.due(start + 8ms));
    EXPECT_TRUE(pacer.due(start + 9ms));
    // Still for a second, then a change: taken on the pass that sees it. The
    // still time left half an interval of credit, so a second change right
    // after is taken too; the third waits one interval from the first.
    const Clock::time_point change = start + 1s + 300us;
    EXPECT_TRUE(pacer.due(change));
    pacer.taken(change);
    EXPECT_TRUE(pacer.due(change + 1ms));
    pacer.taken(change + 1ms);
    EXPECT_FALSE(pacer.due(change + 16ms));
    EXPECT_TRUE(pacer.due(change + 17ms));
    pacer.reset(capture_interval(30), change + 1ms);
    EXPECT_TRUE(pacer.due(change + 1ms));
}

// A screen that changes exactly at the rate, in a phase of its own: each
// change is taken on the first pass after it, whatever the phase, and so it
// stays after a pass held up now and then (a late capture must not push the
// schedule behind the screen for good) and after a capture that opened at
// another phase took its first picture at once (it must not pull the schedule
// into its own phase).
TEST(CapturePacerTest, ChangesAtTheRateAreTakenOnTheFirstPassAfterThem) {
    const struct {
        std::chrono::microseconds phase, stall;  // stall: every 300th pass takes this long
        bool opened;                             // the first pass takes a new capture's first picture
    } cases[] = {{0us, 0us, false},      {5000us, 0us, false},      {12000us, 0us, false},     {16000us, 0us, false},
                 {0us, 13000us, false},  {12000us, 10000us, false}, {16000us, 14000us, false}, {5000us, 64000us, false},
                 {2000us, 0us, true},    {4000us, 0us, true},       {8000us, 0us, true},       {12000us, 0us, true},
                 {4000us, 13000us, true}};
    for (const auto& c : cases) {
        const Clock::time_point start{};
        const auto interval = capture_interval(60);
        CapturePacer pacer(interval, start);
        if (c.opened) pacer.capture_opened();
        Clock::time_point now = start;
        Clock::time_point painted = start + c.phase;
        bool changed = c.opened;
        std::chrono::nanoseconds worst{0};
        int since_stall = 1000;
        for (int pass = 0; pass < 5000; ++pass) {
            const bool held_up = c.stall > 0us && pass % 300 == 299;
            now += held_up ? std::chrono::microseconds(c.stall) : (pass % 5 == 0) ? 1400us : 1050us;
            since_stall = held_up ? 0 : since_stall + 1;
            while (now >= painted) {  // changes during a held-up pass are one change
                changed = true;
                painted += interval;
            }
            if (changed && pacer.due(now)) {
                pacer.taken(now);
                changed = false;
                // Passes right after a held-up one catch up with it.
                if (pass > 100 && since_stall > 20) worst = std::max(worst, now - (painted - interval));
            }
        }
        EXPECT_LE(worst, 1500us) << "phase " << c.phase.count() << " stall " << c.stall.count() << " opened "
                                 << c.opened;
    }
}

}  // namespace
