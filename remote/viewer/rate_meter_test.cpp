// test-labels: unit
#include "remote/viewer/rate_meter.hpp"

#include <gtest/gtest.h>

namespace remote::viewer {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(RateMeter, CountsTheLastSecondOncePerId) {
    RateMeter meter;
    RateReading reading = meter.read(5'000 * kMs);
    EXPECT_EQ(reading.per_second, 0.0);
    EXPECT_FALSE(reading.mean_latency_ms.has_value());
    EXPECT_FALSE(reading.complete);

    const std::int64_t start = 10'000 * kMs;
    meter.add(1, start - 4 * kMs, start);
    meter.add(1, start - 100 * kMs, start + 1 * kMs);  // same frame: ignored
    meter.add(2, start + 300 * kMs, start + 310 * kMs);
    meter.add(3, start + 500 * kMs, start + 506 * kMs);
    reading = meter.read(start + 999 * kMs);
    EXPECT_EQ(reading.per_second, 3.0);
    EXPECT_DOUBLE_EQ(*reading.mean_latency_ms, (4.0 + 10.0 + 6.0) / 3);
    EXPECT_FALSE(reading.complete);

    reading = meter.read(start + 1000 * kMs);  // the first sample is exactly one second old
    EXPECT_EQ(reading.per_second, 2.0);
    EXPECT_DOUBLE_EQ(*reading.mean_latency_ms, 8.0);
    EXPECT_TRUE(reading.complete);

    reading = meter.read(start + 5000 * kMs);
    EXPECT_EQ(reading.per_second, 0.0);
    EXPECT_FALSE(reading.mean_latency_ms.has_value());
    EXPECT_TRUE(reading.complete);
}

}  // namespace
}  // namespace remote::viewer
