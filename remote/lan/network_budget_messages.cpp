#include "remote/lan/network_budget_messages.hpp"

#include <stdexcept>

#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {
constexpr std::string_view kFeedbackMagic = "ZFB1";
constexpr std::string_view kStatusMagic = "ZBS1";
constexpr std::size_t kBinding = 4;
constexpr std::size_t kFields = 36;
}  // namespace

std::vector<std::uint8_t> encode_network_feedback(const NetworkFeedback& f, const Bytes32& binding) {
    std::vector<std::uint8_t> out(kNetworkFeedbackSize);
    codec::put_magic(out.data(), kFeedbackMagic);
    std::copy(binding.begin(), binding.end(), out.begin() + kBinding);
    std::uint8_t* p = out.data() + kFields;
    codec::put_u32(p, f.sequence);
    codec::put_u32(p + 4, f.interval_ms);
    codec::put_u32(p + 8, f.received);
    codec::put_u32(p + 12, f.decoded);
    codec::put_u32(p + 16, f.lost);
    codec::put_u32(p + 20, f.adaptive ? 1 : 0);
    return out;
}

NetworkFeedback decode_network_feedback(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    if (bytes.size() != kNetworkFeedbackSize ||
        !codec::magic_and_binding_match(bytes, kFeedbackMagic, kBinding, binding)) {
        throw std::invalid_argument("Invalid session network feedback");
    }
    const std::uint8_t* p = bytes.data() + kFields;
    NetworkFeedback f;
    f.sequence = codec::get_u32(p);
    f.interval_ms = codec::get_u32(p + 4);
    f.received = codec::get_u32(p + 8);
    f.decoded = codec::get_u32(p + 12);
    f.lost = codec::get_u32(p + 16);
    const std::uint32_t flag = codec::get_u32(p + 20);
    if (f.sequence == 0 || f.interval_ms < kMinFeedbackIntervalMs || f.interval_ms > kMaxFeedbackIntervalMs ||
        f.received > kMaxFeedbackCount || f.decoded > kMaxFeedbackCount || f.lost > kMaxFeedbackCount ||
        flag > 1) {
        throw std::invalid_argument("Network feedback exceeds limits");
    }
    f.adaptive = flag == 1;
    return f;
}

std::vector<std::uint8_t> encode_budget_status(const BudgetStatus& s, const Bytes32& binding) {
    std::vector<std::uint8_t> out(kBudgetStatusSize);
    codec::put_magic(out.data(), kStatusMagic);
    std::copy(binding.begin(), binding.end(), out.begin() + kBinding);
    codec::put_u32(out.data() + kFields, s.bitrate);
    codec::put_u32(out.data() + kFields + 4, s.fps);
    out[44] = s.adaptive ? 1 : 0;
    out[45] = s.error ? 1 : 0;
    return out;
}

BudgetStatus decode_budget_status(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    if (bytes.size() != kBudgetStatusSize ||
        !codec::magic_and_binding_match(bytes, kStatusMagic, kBinding, binding) || bytes[44] > 1 ||
        bytes[45] > 1) {
        throw std::invalid_argument("Invalid network budget status");
    }
    BudgetStatus s;
    s.bitrate = codec::get_u32(bytes.data() + kFields);
    s.fps = codec::get_u32(bytes.data() + kFields + 4);
    if (s.bitrate < kMinBudgetBitrate || s.bitrate > kMaxBudgetBitrate || s.fps < kMinBudgetFps ||
        s.fps > kMaxBudgetFps) {
        throw std::invalid_argument("Network budget exceeds limits");
    }
    s.adaptive = bytes[44] == 1;
    s.error = bytes[45] == 1;
    return s;
}

}  // namespace remote::lan
