#pragma once
// The frame rates a display target may ask for, and the capture rate chosen
// for one.

#include <array>

namespace app {

// The presentation rates the viewer offers, ascending.
inline constexpr std::array<int, 5> kPresentationRates{30, 60, 90, 120, 144};

// The largest presentation rate that is neither above `presentation_rate` nor
// above `source_maximum`; 30 when none is.
int sourceRateForTarget(int presentation_rate, int source_maximum) noexcept;

}  // namespace app
