// test-labels: unit
#include "remote/common/millisecond_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// A timerfd never expires early: each wait, the first and the re-armed
// ones, lasts at least its millisecond on the monotonic clock.
TEST(MillisecondTimer, EachWaitLastsAtLeastOneMillisecond) {
    remote::MillisecondTimer timer;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        timer.wait_1ms();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms) << "wait " << i;
    }
}

}  // namespace
