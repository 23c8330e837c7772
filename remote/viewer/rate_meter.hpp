#pragma once
// A one-second window over presentation events: how many happened in the last
// second and their mean latency.

#include <cstdint>
#include <deque>
#include <optional>

namespace remote::viewer {

struct RateReading {
    double per_second = 0;                 // events in the last second
    std::optional<double> mean_latency_ms;  // their mean latency; none without events
    bool complete = false;                 // the meter has run for at least one second
};

class RateMeter {
public:
    // One sample per id: a repeated id adds nothing. Times are steady ns.
    void add(std::uint64_t id, std::int64_t ready_ns, std::int64_t now_ns);
    RateReading read(std::int64_t now_ns);

private:
    struct Sample {
        std::int64_t time_ns;
        double latency_ms;
    };

    void expire(std::int64_t now_ns);

    std::deque<Sample> samples_;
    std::int64_t first_ns_ = 0;
    bool started_ = false;
    std::uint64_t last_id_ = 0;
};

}  // namespace remote::viewer
