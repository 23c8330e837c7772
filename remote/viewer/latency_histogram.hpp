#pragma once
// Latency samples of a whole session in bounded memory, for its 95th
// percentile. The first kExactSamples samples are kept as they are, so the
// percentile of any session up to that length is the exact nearest-rank
// sample, whatever precision a report prints it with. Every sample also goes
// into a fixed number of fine bins (0.05 ms below 50 ms, 0.5 ms below
// 500 ms, 5 ms below 5 s, one bin above); past kExactSamples the percentile
// is the lower edge of the bin that holds the wanted rank, kept within the
// smallest and largest sample seen.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace remote::viewer {

class LatencyHistogram {
public:
    // 1 MiB of samples: 36 minutes at 60 frames a second.
    static constexpr std::size_t kExactSamples = std::size_t{1} << 17;

    void add(double ms);

    std::uint64_t count() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // The sample at rank ceil(0.95 × n) of the sorted samples (nearest rank):
    // exact up to kExactSamples samples, to the bins' resolution after; 0
    // without samples.
    double percentile95() const;

private:
    std::vector<double> exact_;        // the first kExactSamples samples
    std::vector<std::uint64_t> bins_;  // empty until the first sample
    std::uint64_t count_ = 0;
    double min_ = 0;
    double max_ = 0;
};

}  // namespace remote::viewer
