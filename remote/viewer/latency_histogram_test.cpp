// test-labels: unit
#include "remote/viewer/latency_histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace remote::viewer {
namespace {

double exact_p95(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(samples.size()))) - 1];
}

TEST(LatencyHistogram, NearestRankOnWholeMilliseconds) {
    struct Case {
        int n;
        double p95;
    };
    // 1..n ms: rank ceil(0.95 n).
    const Case cases[] = {{0, 0}, {1, 1}, {10, 10}, {20, 19}, {21, 20}, {100, 95}, {1000, 950}};
    for (const Case& c : cases) {
        LatencyHistogram histogram;
        for (int i = c.n; i >= 1; --i) histogram.add(i);  // order does not matter
        EXPECT_EQ(histogram.count(), static_cast<std::uint64_t>(c.n));
        EXPECT_DOUBLE_EQ(histogram.percentile95(), c.p95) << c.n << " samples";
    }
}

TEST(LatencyHistogram, NearestRankExactOffWholeMilliseconds) {
    std::mt19937 random(11);
    struct Range {
        double low, high;
        int n;
    };
    // Values no bin edge holds, in every band, as short and long sessions.
    for (const Range& range : {Range{0, 40, 20}, Range{0, 40, 5000}, Range{60, 400, 977}, Range{600, 4000, 5000},
                               Range{4900, 9000, 300}}) {
        std::uniform_real_distribution<double> draw(range.low, range.high);
        LatencyHistogram histogram;
        std::vector<double> samples;
        for (int i = 0; i < range.n; ++i) {
            samples.push_back(draw(random));
            histogram.add(samples.back());
        }
        EXPECT_EQ(histogram.percentile95(), exact_p95(samples)) << range.low << ".." << range.high << " x" << range.n;
    }
    LatencyHistogram hundredths;
    for (int i = 20; i >= 1; --i) hundredths.add(10.0 + 0.01 * i);
    EXPECT_DOUBLE_EQ(hundredths.percentile95(), 10.19);
}

TEST(LatencyHistogram, PastTheExactSamplesStaysWithinOneBin) {
    std::mt19937 random(7);
    struct Range {
        double low, high, bin;
    };
    for (const Range& range : {Range{0, 40, 0.05}, Range{60, 400, 0.5}, Range{600, 4000, 5}}) {
        std::uniform_real_distribution<double> draw(range.low, range.high);
        LatencyHistogram histogram;
        std::vector<double> samples;
        const std::size_t n = LatencyHistogram::kExactSamples + 5000;
        for (std::size_t i = 0; i < n; ++i) {
            samples.push_back(draw(random));
            histogram.add(samples.back());
        }
        const double exact = exact_p95(samples);
        EXPECT_LE(histogram.percentile95(), exact);
        EXPECT_GT(histogram.percentile95(), exact - range.bin);
    }
}

TEST(LatencyHistogram, OutliersAndOddValues) {
    LatencyHistogram histogram;
    histogram.add(-3.0);  // a ready time in the future
    EXPECT_DOUBLE_EQ(histogram.percentile95(), -3.0);
    for (int i = 0; i < 99; ++i) histogram.add(20000.0 + i);
    EXPECT_DOUBLE_EQ(histogram.percentile95(), 20093.0) << "beyond the bins: still the nearest-rank sample";
    histogram.add(std::nan(""));
    EXPECT_EQ(histogram.count(), 100u);
}

}  // namespace
}  // namespace remote::viewer
