#include "remote/input/input_heartbeat.hpp"

#include <exception>
#include <utility>

namespace remote::input {

InputHeartbeat::InputHeartbeat(Sink sink, Held held, std::chrono::milliseconds gap)
    : sink_(std::move(sink)),
      held_(std::move(held)),
      gap_(gap),
      worker_([this](std::stop_token stop) { run(std::move(stop)); }) {}

InputHeartbeat::~InputHeartbeat() {
    worker_.request_stop();
    worker_.join();
}

void InputHeartbeat::send(std::uint64_t control_generation, const RcInputEvent& event) {
    std::lock_guard lock(mutex_);
    // Counted first: a failing event still counts as tried, and a press the
    // host may have taken keeps the worker quiet.
    if (control_generation != generation_) down_.clear();  // the host let go of the old generation's input
    generation_ = control_generation;
    if (event.type == kInputReleaseAll) {
        down_.clear();
    } else if (event.type == kInputKey) {
        const std::uint32_t key = static_cast<std::uint32_t>(event.a & 0x7F) | (event.b != 0 ? 0x100u : 0u);
        if (event.c == 1) {
            down_.insert(key);
        } else {
            down_.erase(key);
        }
    } else if (event.type == kInputButton) {
        const std::uint32_t button = 0x1000u + static_cast<std::uint32_t>(event.c & 0xFF);
        if (event.d == 1) {
            down_.insert(button);
        } else {
            down_.erase(button);
        }
    }
    last_sent_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    sink_(control_generation, event);
}

std::size_t InputHeartbeat::down() const {
    std::lock_guard lock(mutex_);
    return down_.size();
}

std::uint64_t InputHeartbeat::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

void InputHeartbeat::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto due = last_sent_ + gap_;
        if (std::chrono::steady_clock::now() < due) {
            // Until the due time (or a stop); input sent meanwhile moved
            // `last_sent_`, so the loop works the due time out again.
            changed_.wait_until(lock, stop, due, [] { return false; });
            continue;
        }
        last_sent_ = std::chrono::steady_clock::now();
        const std::optional<std::uint64_t> held = held_();
        // With a key or button of the held generation down, only the
        // collector speaks for the viewer.
        if (!held || (*held == generation_ && !down_.empty())) continue;
        ++sent_;
        try {
            sink_(*held, RcInputEvent{kInputHeartbeat, 0, 0, 0, 0});
        } catch (const std::exception&) {
            // The session has ended or is ending; the collector hears of it
            // through its own events and the status.
        }
    }
}

}  // namespace remote::input
