#pragma once
// The host's adaptive bitrate controller: turns the viewer's network feedback
// into a new encoder bitrate and capture frame rate. Down by a quarter after
// two bad reports in a row, up step by step after six good ones, never above
// the rate of the current quality format.

#include <cstdint>
#include <optional>

#include "remote/lan/network_budget_messages.hpp"

namespace remote::lan {

struct BudgetRate {
    std::uint32_t bitrate = 0;
    std::uint32_t fps = 0;
    bool operator==(const BudgetRate&) const = default;
};

class NetworkBudget {
public:
    NetworkBudget() = default;
    NetworkBudget(std::uint32_t nominal_bitrate, std::uint32_t nominal_fps) { reset(nominal_bitrate, nominal_fps); }

    // Starts over at a (new) quality format: current = nominal, counts 0, no
    // round-trip time known.
    void reset(std::uint32_t nominal_bitrate, std::uint32_t nominal_fps) noexcept;

    // Puts the current values back (after the encoder refused a change) and
    // forgets the report counts.
    void restore(std::uint32_t bitrate, std::uint32_t fps) noexcept;

    // One accepted report with the current round-trip time in ms (0 unknown).
    // Returns the new rate when it changed, else nothing.
    std::optional<BudgetRate> apply_feedback(const NetworkFeedback& feedback, std::uint32_t rtt_ms) noexcept;

    std::uint32_t nominal_bitrate = 0;
    std::uint32_t nominal_fps = 0;
    std::uint32_t current_bitrate = 0;
    std::uint32_t current_fps = 0;
    std::uint32_t bad_reports = 0;
    std::uint32_t good_reports = 0;
    std::uint32_t min_rtt_ms = 0;  // smallest round-trip time seen, 0 = none yet
};

}  // namespace remote::lan
