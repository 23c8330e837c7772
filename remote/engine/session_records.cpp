#include "remote/engine/session_records.hpp"

#include "remote/engine/session_inbox.hpp"
#include "remote/lan/session_core.hpp"

namespace remote::engine {

std::string_view phase_for_core_state(std::uint32_t state) noexcept {
    switch (state) {
    case lan::kStateVerified: return phase::kVerifying;
    case lan::kStateConfirmed: return phase::kAwaitingConsent;
    case lan::kStateApproved: return phase::kAwaitingAck;
    case lan::kStateActive: return phase::kActive;
    case lan::kStateClosed: return phase::kClosed;
    default: return {};
    }
}

std::string_view control_phase_text(std::uint32_t input_state) noexcept {
    switch (input_state) {
    case lan::kInputRequested: return "requested";
    case lan::kInputGranted: return "awaiting_ack";
    case lan::kInputActive: return "enabled";
    default: return "off";
    }
}

void wipe_relay_passwords(SessionOptions& options) noexcept {
    for (peer::RelayEndpoint& relay : options.relays) wipe_string(relay.password);
}

}  // namespace remote::engine
