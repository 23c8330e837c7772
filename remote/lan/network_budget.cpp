#include "remote/lan/network_budget.hpp"

#include <algorithm>

namespace remote::lan {

namespace {
constexpr std::uint32_t kBitrateFloor = 500'000;
constexpr std::uint32_t kFpsFloor = 15;
constexpr std::uint32_t kBitrateStep = 100'000;
constexpr std::uint32_t kFpsStep = 5;
constexpr std::uint32_t kBadReportsToLower = 2;
constexpr std::uint32_t kGoodReportsToRaise = 6;
constexpr std::uint32_t kNeutralIntervalMs = 2500;
constexpr std::uint32_t kMinRttLimitMs = 120;
}  // namespace

void NetworkBudget::reset(std::uint32_t bitrate, std::uint32_t fps) noexcept {
    nominal_bitrate = current_bitrate = bitrate;
    nominal_fps = current_fps = fps;
    bad_reports = good_reports = 0;
    min_rtt_ms = 0;
}

void NetworkBudget::restore(std::uint32_t bitrate, std::uint32_t fps) noexcept {
    current_bitrate = bitrate;
    current_fps = fps;
    bad_reports = good_reports = 0;
}

std::optional<BudgetRate> NetworkBudget::apply_feedback(const NetworkFeedback& f, std::uint32_t rtt) noexcept {
    if (rtt > 0 && (min_rtt_ms == 0 || rtt < min_rtt_ms)) min_rtt_ms = rtt;

    BudgetRate target{current_bitrate, current_fps};
    if (!f.adaptive) {
        target = {nominal_bitrate, nominal_fps};
        bad_reports = good_reports = 0;
    } else if (f.interval_ms > kNeutralIntervalMs || (f.received < 3 && f.lost == 0)) {
        bad_reports = good_reports = 0;
        return std::nullopt;
    } else {
        const bool rtt_high =
            min_rtt_ms != 0 && std::uint64_t(rtt) > std::max<std::uint64_t>(kMinRttLimitMs, 2ull * min_rtt_ms);
        const bool bad = f.lost > 0 || std::uint64_t(f.decoded) * 100 < std::uint64_t(f.received) * 85 || rtt_high;
        if (bad) {
            good_reports = 0;
            if (++bad_reports >= kBadReportsToLower) {
                bad_reports = 0;
                const auto bitrate = std::uint32_t(std::uint64_t(current_bitrate) * 3 / 4);
                const auto fps = std::uint32_t(std::uint64_t(current_fps) * 3 / 4);
                target.bitrate = std::max(bitrate, std::min(nominal_bitrate, kBitrateFloor));
                target.fps = std::max(fps, std::min(nominal_fps, kFpsFloor));
            }
        } else {
            bad_reports = 0;
            if (++good_reports >= kGoodReportsToRaise) {
                good_reports = 0;
                const std::uint64_t bitrate =
                    std::uint64_t(current_bitrate) + std::max(current_bitrate / 10, kBitrateStep);
                target.bitrate = std::uint32_t(std::min<std::uint64_t>(nominal_bitrate, bitrate));
                target.fps = std::uint32_t(std::min<std::uint64_t>(nominal_fps, std::uint64_t(current_fps) + kFpsStep));
            }
        }
    }
    if (target.bitrate == current_bitrate && target.fps == current_fps) return std::nullopt;
    current_bitrate = target.bitrate;
    current_fps = target.fps;
    return target;
}

}  // namespace remote::lan
