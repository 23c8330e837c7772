#include "remote/viewer/rate_meter.hpp"

namespace remote::viewer {
namespace {
constexpr std::int64_t kWindowNs = 1'000'000'000;
}

void RateMeter::add(std::uint64_t id, std::int64_t ready_ns, std::int64_t now_ns) {
    if (id == last_id_) return;
    last_id_ = id;
    if (!started_) {
        started_ = true;
        first_ns_ = now_ns;
    }
    samples_.push_back({now_ns, static_cast<double>(now_ns - ready_ns) / 1'000'000.0});
    expire(now_ns);
}

RateReading RateMeter::read(std::int64_t now_ns) {
    expire(now_ns);
    RateReading reading;
    reading.per_second = static_cast<double>(samples_.size());
    if (!samples_.empty()) {
        double sum = 0;
        for (const Sample& sample : samples_) sum += sample.latency_ms;
        reading.mean_latency_ms = sum / static_cast<double>(samples_.size());
    }
    reading.complete = started_ && now_ns - first_ns_ >= kWindowNs;
    return reading;
}

void RateMeter::expire(std::int64_t now_ns) {
    while (!samples_.empty() && now_ns - samples_.front().time_ns >= kWindowNs) samples_.pop_front();
}

}  // namespace remote::viewer
