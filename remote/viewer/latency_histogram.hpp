#pragma once
// Latency samples of a whole session kept in a fixed number of fine bins, so
// that a session of any length costs the same memory and its 95th percentile
// can still be reported: 0.05 ms bins below 50 ms, 0.5 ms bins below 500 ms,
// 5 ms bins below 5 s, and one bin above. The percentile is the lower edge of
// the bin that holds the wanted rank, kept within the smallest and largest
// sample seen, so samples on a bin edge (whole milliseconds, for example)
// come back exactly.

#include <cstdint>
#include <vector>

namespace remote::viewer {

class LatencyHistogram {
public:
    void add(double ms);

    std::uint64_t count() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }

    // The sample at rank ceil(0.95 × n) of the sorted samples (nearest rank),
    // to the bins' resolution; 0 without samples.
    double percentile95() const;

private:
    std::vector<std::uint64_t> bins_;  // empty until the first sample
    std::uint64_t count_ = 0;
    double min_ = 0;
    double max_ = 0;
};

}  // namespace remote::viewer
