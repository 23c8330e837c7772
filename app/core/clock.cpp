#include "app/core/clock.hpp"

#include <QObject>
#include <QTimer>

namespace app {
namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Clock::Duration interval, bool single, Clock::Callback callback) : timer_(new QTimer()) {
        auto shared = std::make_shared<Clock::Callback>(std::move(callback));
        timer_->setSingleShot(single);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, [shared] {
            // The callback may destroy this timer: keep it alive while it runs.
            auto keep = shared;
            (*keep)();
        });
        timer_->start(interval);
    }
    ~QtTimer() override {
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();
    }

private:
    QTimer* timer_;
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point utcNow() const override { return std::chrono::system_clock::now(); }
    std::unique_ptr<Timer> singleShot(Duration delay, Callback fire) override {
        return std::make_unique<QtTimer>(delay, true, std::move(fire));
    }
    std::unique_ptr<Timer> periodic(Duration period, Callback tick) override {
        return std::make_unique<QtTimer>(period, false, std::move(tick));
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

Task<void> delay(Clock& clock, Clock::Duration wait) {
    Completion<> elapsed;
    std::unique_ptr<Timer> timer = clock.singleShot(wait, [done = elapsed.resolver()] { done.resolve(); });
    co_await elapsed;
}

std::int64_t millisecondsSinceEpoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace app
