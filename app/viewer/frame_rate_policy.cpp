#include "app/viewer/frame_rate_policy.hpp"

namespace app {

int sourceRateForTarget(int presentation_rate, int source_maximum) noexcept {
    int chosen = kPresentationRates.front();
    for (const int rate : kPresentationRates) {
        if (rate <= presentation_rate && rate <= source_maximum) chosen = rate;
    }
    return chosen;
}

}  // namespace app
