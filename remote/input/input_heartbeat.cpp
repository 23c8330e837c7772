#include "remote/input/input_heartbeat.hpp"

#include <exception>
#include <utility>

namespace remote::input {

InputHeartbeat::InputHeartbeat(Sink sink, std::chrono::milliseconds gap)
    : sink_(std::move(sink)), gap_(gap), worker_([this](std::stop_token stop) { run(std::move(stop)); }) {}

InputHeartbeat::~InputHeartbeat() {
    worker_.request_stop();
    worker_.join();
}

void InputHeartbeat::send(std::uint64_t control_generation, const RcInputEvent& event) {
    std::lock_guard lock(mutex_);
    // Disarmed first: a failing release-all still ends the heartbeat.
    if (event.type == kInputReleaseAll) {
        armed_.reset();
    } else {
        armed_ = control_generation;
        last_sent_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    sink_(control_generation, event);
}

std::optional<std::uint64_t> InputHeartbeat::armed() const {
    std::lock_guard lock(mutex_);
    return armed_;
}

std::uint64_t InputHeartbeat::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void InputHeartbeat::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!armed_) {
            changed_.wait(lock, stop, [&] { return armed_.has_value(); });
            continue;
        }
        const auto due = last_sent_ + gap_;
        if (std::chrono::steady_clock::now() < due) {
            // Until the due time (or a stop); input sent meanwhile moved
            // `last_sent_`, so the loop works the due time out again.
            changed_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        last_sent_ = std::chrono::steady_clock::now();
        ++sent_;
        try {
            sink_(*armed_, RcInputEvent{kInputHeartbeat, 0, 0, 0, 0});
        } catch (const std::exception&) {
            // The session has ended or is ending; the collector hears of it
            // through its own events and the status.
        }
    }
}

}  // namespace remote::input
