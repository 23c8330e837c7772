#pragma once
// "ZFB1" (viewer to host, once a second: what arrived and was decoded) and
// "ZBS1" (host to viewer, the answer: the host's current encoder rate).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::lan {

inline constexpr std::size_t kNetworkFeedbackSize = 60;
inline constexpr std::size_t kBudgetStatusSize = 46;

// Bounds a reader enforces.
inline constexpr std::uint32_t kMinFeedbackIntervalMs = 500;
inline constexpr std::uint32_t kMaxFeedbackIntervalMs = 5000;
inline constexpr std::uint32_t kMaxFeedbackCount = 5000;
inline constexpr std::uint32_t kMinBudgetBitrate = 100'000;
inline constexpr std::uint32_t kMaxBudgetBitrate = 32'000'000;
inline constexpr std::uint32_t kMinBudgetFps = 1;
inline constexpr std::uint32_t kMaxBudgetFps = 144;

struct NetworkFeedback {
    std::uint32_t sequence = 0;
    std::uint32_t interval_ms = 0;  // since the previous report
    std::uint32_t received = 0;     // access units received in the interval
    std::uint32_t decoded = 0;      // frames decoded and handed over
    std::uint32_t lost = 0;         // incomplete frames plus backlog drops
    bool adaptive = false;          // the viewer wants adaptive quality
    bool operator==(const NetworkFeedback&) const = default;
};

struct BudgetStatus {
    std::uint32_t bitrate = 0;  // bit/s
    std::uint32_t fps = 0;
    bool adaptive = false;  // as last reported by the viewer
    bool error = false;     // the host's last encoder rate change failed
    bool operator==(const BudgetStatus&) const = default;
};

// 60 bytes; the adaptive flag is written as 0 or 1. The writer takes the
// values as given.
std::vector<std::uint8_t> encode_network_feedback(const NetworkFeedback& feedback, const Bytes32& binding);

// Throws std::invalid_argument "Invalid session network feedback" (length,
// magic, binding) or "Network feedback exceeds limits" (sequence 0, interval
// outside 500..5000 ms, a count above 5000, flag above 1).
NetworkFeedback decode_network_feedback(std::span<const std::uint8_t> bytes, const Bytes32& binding);

// 46 bytes; the flags are written as 0 or 1.
std::vector<std::uint8_t> encode_budget_status(const BudgetStatus& status, const Bytes32& binding);

// Throws std::invalid_argument "Invalid network budget status" (length, magic,
// binding, a flag above 1) or "Network budget exceeds limits" (bitrate outside
// 100,000..32,000,000 bit/s, frame rate outside 1..144).
BudgetStatus decode_budget_status(std::span<const std::uint8_t> bytes, const Bytes32& binding);

}  // namespace remote::lan
