#pragma once
// Test support for the app's tests: the Qt application and event-loop
// waits of the toolkit tests, a clock whose time moves only by hand, the
// runner side of the channels (app/testing/fake_runner.hpp), and a step
// runner.

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/task.hpp"
#include "app/testing/fake_runner.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"

namespace app::testing {

using toolkit::testing::application;
using toolkit::testing::drain_events;
using toolkit::testing::run_until;

// Time moves only with advance(); due timers fire inside advance, in time
// order (a periodic timer once per period passed).
class FakeClock final : public Clock {
public:
    FakeClock()
        : steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
          utc_(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))) {}

    std::chrono::steady_clock::time_point steadyNow() const override { return steady_; }
    std::chrono::system_clock::time_point utcNow() const override { return utc_; }
    void setUtc(std::chrono::system_clock::time_point utc) { utc_ = utc; }

    std::unique_ptr<Timer> singleShot(Duration delay, Callback fire) override {
        return add(delay, Duration::zero(), std::move(fire));
    }
    std::unique_ptr<Timer> periodic(Duration period, Callback tick) override {
        return add(period, period, std::move(tick));
    }

    void advance(Duration step) {
        const auto target = steady_ + step;
        for (;;) {
            std::shared_ptr<Entry> next;
            for (const auto& entry : entries_) {
                if (entry->active && entry->due <= target && (!next || entry->due < next->due)) next = entry;
            }
            if (!next) break;
            utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(next->due - steady_);
            steady_ = next->due;
            if (next->period > Duration::zero()) {
                next->due += next->period;
            } else {
                next->active = false;
            }
            auto fire = next->fire;
            fire();
        }
        utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(target - steady_);
        steady_ = target;
        std::erase_if(entries_, [](const auto& entry) { return !entry->active; });
    }

    // Timers started and neither fired (single-shot) nor destroyed.
    std::size_t activeTimers() const {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return entry->active; }));
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        Duration period;
        Callback fire;
        bool active = true;
    };
    class Handle final : public Timer {
    public:
        explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Handle() override { entry_->active = false; }

    private:
        std::shared_ptr<Entry> entry_;
    };

    std::unique_ptr<Timer> add(Duration delay, Duration period, Callback fire) {
        auto entry = std::make_shared<Entry>(Entry{steady_ + delay, period, std::move(fire)});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point utc_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Runs a step to its end on the event loop and gives its value; rethrows
// its failure. Fails the test (std::runtime_error) when it never ends.
template <class T>
T runTask(Task<T> step) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    TaskScope scope;
    scope.start([](Task<T> inner, auto& result, std::exception_ptr& failure, bool& finished) -> Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                result = true;
            } else {
                result = co_await std::move(inner);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    }(std::move(step), value, error, done));
    if (!run_until([&] { return done; })) throw std::runtime_error("The step did not end");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace app::testing
