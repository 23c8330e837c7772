#include "remote/engine/session_records.hpp"

#include "remote/engine/session_inbox.hpp"
#include "remote/lan/session_core.hpp"

namespace remote::engine {

using remote::lan::kInputActive;
using remote::lan::kInputGranted;
using remote::lan::kInputRequested;
using remote::lan::kStateActive;
using remote::lan::kStateApproved;
using remote::lan::kStateClosed;
using remote::lan::kStateConfirmed;
using remote::lan::kStateVerified;

std::string_view phase_for_core_state(std::uint32_t state) noexcept {
    switch (state) {
    case kStateVerified:
        return phase::kVerifying;
    case kStateConfirmed:
        return phase::kAwaitingConsent;
    case kStateApproved:
        return phase::kAwaitingAck;
    case kStateActive:
        return phase::kActive;
    case kStateClosed:
        return phase::kClosed;
    default:
        return {};
    }
}

std::string_view control_phase_text(std::uint32_t input_state) noexcept {
    switch (input_state) {
    case kInputRequested:
        return "requested";
    case kInputGranted:
        return "awaiting_ack";
    case kInputActive:
        return "enabled";
    default:
        return "off";
    }
}

void wipe_relay_passwords(SessionOptions& options) noexcept {
    for (peer::RelayEndpoint& relay : options.relays) wipe_string(relay.password);
}

}  // namespace remote::engine
