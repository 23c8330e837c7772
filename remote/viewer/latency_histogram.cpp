#include "remote/viewer/latency_histogram.hpp"

#include <algorithm>
#include <cmath>

namespace remote::viewer {
namespace {

// A bin is den / num ms wide; multiplying by num and dividing by den keeps
// whole and half milliseconds exact.
struct Band {
    double start;  // ms
    double num;
    double den;
    std::size_t bins;
    double end() const { return start + static_cast<double>(bins) * den / num; }
};

// Consecutive bands; every sample at or above the last band's end goes to
// the overflow bin.
constexpr Band kBands[] = {{0.0, 20, 1, 1000}, {50.0, 2, 1, 900}, {500.0, 1, 5, 900}};
constexpr std::size_t kOverflow = 1000 + 900 + 900;
constexpr std::size_t kBinCount = kOverflow + 1;

std::size_t bin_of(double ms) {
    if (!(ms > 0)) return 0;  // negative and NaN go to the first bin
    std::size_t base = 0;
    for (const Band& band : kBands) {
        if (ms < band.end()) {
            auto index = static_cast<std::size_t>(std::floor((ms - band.start) * band.num / band.den));
            return base + std::min(index, band.bins - 1);
        }
        base += band.bins;
    }
    return kOverflow;
}

double lower_edge(std::size_t bin) {
    std::size_t base = 0;
    for (const Band& band : kBands) {
        if (bin < base + band.bins) return band.start + static_cast<double>(bin - base) * band.den / band.num;
        base += band.bins;
    }
    return kBands[std::size(kBands) - 1].end();
}

}  // namespace

void LatencyHistogram::add(double ms) {
    if (std::isnan(ms)) return;
    if (exact_.size() < kExactSamples) exact_.push_back(ms);
    if (bins_.empty()) bins_.assign(kBinCount, 0);
    bins_[bin_of(ms)] += 1;
    if (count_ == 0) {
        min_ = max_ = ms;
    } else {
        min_ = std::min(min_, ms);
        max_ = std::max(max_, ms);
    }
    count_ += 1;
}

double LatencyHistogram::percentile95() const {
    if (count_ == 0) return 0;
    // ceil(0.95 × n) without floating-point rounding.
    const std::uint64_t rank = std::max<std::uint64_t>(1, (95 * count_ + 99) / 100);
    if (count_ <= exact_.size()) {
        std::vector<double> samples = exact_;
        const auto at = samples.begin() + static_cast<std::ptrdiff_t>(rank - 1);
        std::nth_element(samples.begin(), at, samples.end());
        return *at;
    }
    std::uint64_t seen = 0;
    for (std::size_t bin = 0; bin < bins_.size(); ++bin) {
        seen += bins_[bin];
        if (seen >= rank) {
            if (bin == kOverflow) return max_;
            return std::clamp(lower_edge(bin), min_, max_);
        }
    }
    return max_;
}

}  // namespace remote::viewer
