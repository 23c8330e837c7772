#include "remote/lan/network_budget_messages.hpp"

#include <stdexcept>

#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {
constexpr std::string_view kFeedbackMagic = "ZFB1";
constexpr std::string_view kStatusMagic = "ZBS1";
constexpr std::string_view kInvalidFeedbackText = "Invalid session network feedback";
constexpr std::string_view kInvalidStatusText = "Invalid network budget status";
}  // namespace

// Feedback: magic, binding, then sequence, interval, received, decoded, lost
// and the adaptive flag as u32 little-endian each.
std::vector<std::uint8_t> encode_network_feedback(const NetworkFeedback& f, const Bytes32& binding) {
    std::vector<std::uint8_t> out;
    out.reserve(kNetworkFeedbackSize);
    ByteWriter writer(out);
    codec::write_magic_and_binding(writer, kFeedbackMagic, binding);
    writer.u32_le(f.sequence);
    writer.u32_le(f.interval_ms);
    writer.u32_le(f.received);
    writer.u32_le(f.decoded);
    writer.u32_le(f.lost);
    writer.u32_le(f.adaptive ? 1 : 0);
    return out;
}

NetworkFeedback decode_network_feedback(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    ByteReader reader(bytes, kInvalidFeedbackText);
    const bool bound = codec::read_magic_and_binding(reader, kFeedbackMagic, binding);
    NetworkFeedback f;
    f.sequence = reader.u32_le();
    f.interval_ms = reader.u32_le();
    f.received = reader.u32_le();
    f.decoded = reader.u32_le();
    f.lost = reader.u32_le();
    const std::uint32_t flag = reader.u32_le();
    if (!reader.at_end() || !bound) throw std::invalid_argument(std::string(kInvalidFeedbackText));
    if (f.sequence == 0 || f.interval_ms < kMinFeedbackIntervalMs || f.interval_ms > kMaxFeedbackIntervalMs ||
        f.received > kMaxFeedbackCount || f.decoded > kMaxFeedbackCount || f.lost > kMaxFeedbackCount ||
        flag > 1) {
        throw std::invalid_argument("Network feedback exceeds limits");
    }
    f.adaptive = flag == 1;
    return f;
}

// Status: magic, binding, bitrate and fps (u32 little-endian), then the
// adaptive and error flags (u8 each).
std::vector<std::uint8_t> encode_budget_status(const BudgetStatus& s, const Bytes32& binding) {
    std::vector<std::uint8_t> out;
    out.reserve(kBudgetStatusSize);
    ByteWriter writer(out);
    codec::write_magic_and_binding(writer, kStatusMagic, binding);
    writer.u32_le(s.bitrate);
    writer.u32_le(s.fps);
    writer.u8(s.adaptive ? 1 : 0);
    writer.u8(s.error ? 1 : 0);
    return out;
}

BudgetStatus decode_budget_status(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    ByteReader reader(bytes, kInvalidStatusText);
    const bool bound = codec::read_magic_and_binding(reader, kStatusMagic, binding);
    BudgetStatus s;
    s.bitrate = reader.u32_le();
    s.fps = reader.u32_le();
    const std::uint8_t adaptive = reader.u8();
    const std::uint8_t error = reader.u8();
    if (!reader.at_end() || !bound || adaptive > 1 || error > 1) {
        throw std::invalid_argument(std::string(kInvalidStatusText));
    }
    if (s.bitrate < kMinBudgetBitrate || s.bitrate > kMaxBudgetBitrate || s.fps < kMinBudgetFps ||
        s.fps > kMaxBudgetFps) {
        throw std::invalid_argument("Network budget exceeds limits");
    }
    s.adaptive = adaptive == 1;
    s.error = error == 1;
    return s;
}

}  // namespace remote::lan
