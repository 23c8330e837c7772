#include "remote/viewer/presenter_clock.hpp"

namespace remote::viewer {
namespace {

class SystemPresenterClock final : public PresenterClock {
public:
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }

    std::int64_t utc_100ns() override {
        using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
        return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

std::shared_ptr<PresenterClock> system_presenter_clock() {
    static const std::shared_ptr<PresenterClock> clock = std::make_shared<SystemPresenterClock>();
    return clock;
}

}  // namespace remote::viewer
