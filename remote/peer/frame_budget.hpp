#pragma once
// Byte budget per received frame on the viewer's video chain.
//
// `FrameBudget` sits before the frame assembler. While received video is not
// accepted it lets only RTCP through. Otherwise it counts the bytes of the RTP
// packets of the current timestamp (headers included) and, when they would
// exceed the 8 MiB frame limit, drops the whole list and reports the failure,
// which ends the connection. The count carries over between calls while the
// timestamp stays the same.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "remote/peer/rtp_packet.hpp"

namespace remote::peer {

inline constexpr const char* kFrameBudgetExceeded = "Incoming H.264 frame exceeds the 8 MiB assembly limit";

class FrameBudget final : public MediaHandler {
public:
    FrameBudget(std::function<bool()> accepted, std::function<void(const std::string&)> error_report);

    void incoming(MessageList& messages) override;

private:
    std::function<bool()> accepted_;
    std::function<void(const std::string&)> error_report_;
    std::optional<std::uint32_t> current_timestamp_;
    std::uint64_t counted_bytes_ = 0;
};

}  // namespace remote::peer
