// fuzz-links: lib_remote_lan
// Peer bytes of "ZFB1" network feedback and "ZBS1" budget status: the readers
// must never read outside the message, what they accept must encode back to
// the same bytes, and accepted feedback must drive the host's controller
// within its bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "remote/lan/network_budget.hpp"
#include "remote/lan/network_budget_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    Bytes32 binding{};
    binding.fill(0x77);
    // The first input byte is a control byte: bit 0 writes the feedback magic,
    // bit 1 the status magic, bit 2 the right binding into the message, so the
    // later checks are reached.
    if (size == 0) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if (bytes.size() >= 36) {
        if ((data[0] & 1) != 0) std::copy_n("ZFB1", 4, bytes.begin());
        if ((data[0] & 2) != 0) std::copy_n("ZBS1", 4, bytes.begin());
        if ((data[0] & 4) != 0) std::copy(binding.begin(), binding.end(), bytes.begin() + 4);
    }
    try {
        const NetworkFeedback feedback = decode_network_feedback(bytes, binding);
        if (encode_network_feedback(feedback, binding) != bytes) __builtin_trap();
        NetworkBudget budget(8'000'000, 60);
        for (int i = 0; i < 12; ++i) {
            budget.apply_feedback(feedback, std::uint32_t(bytes[4 + i]) * 4);
            if (budget.current_bitrate > 8'000'000 || budget.current_bitrate < 500'000) __builtin_trap();
            if (budget.current_fps > 60 || budget.current_fps < 15) __builtin_trap();
        }
    } catch (const std::invalid_argument&) {}
    try {
        const BudgetStatus status = decode_budget_status(bytes, binding);
        if (encode_budget_status(status, binding) != bytes) __builtin_trap();
    } catch (const std::invalid_argument&) {}
    return 0;
}
