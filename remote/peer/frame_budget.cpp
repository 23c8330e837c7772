#include "remote/peer/frame_budget.hpp"

#include <algorithm>
#include <utility>

namespace remote::peer {

FrameBudget::FrameBudget(std::function<bool()> accepted, std::function<void(const std::string&)> error_report)
    : accepted_(std::move(accepted)), error_report_(std::move(error_report)) {}

void FrameBudget::incoming(MessageList& messages) {
    if (!accepted_ || !accepted_()) {
        std::erase_if(messages, [](const MediaMessage& m) { return m.kind != MessageKind::rtcp; });
        current_timestamp_.reset();
        counted_bytes_ = 0;
        return;
    }
    bool exceeded = false;
    for (const MediaMessage& message : messages) {
        if (message.kind == MessageKind::rtcp || message.size() < kRtpHeaderSize) continue;
        const std::uint32_t t = rtp_timestamp(message.view());
        if (!current_timestamp_ || *current_timestamp_ != t) {
            current_timestamp_ = t;
            counted_bytes_ = 0;
        }
        if (message.size() > kMaxVideoFrameBytes - counted_bytes_) {
            exceeded = true;
            break;
        }
        counted_bytes_ += message.size();
    }
    if (!exceeded) return;
    messages.clear();
    if (error_report_) error_report_(kFrameBudgetExceeded);
}

}  // namespace remote::peer
