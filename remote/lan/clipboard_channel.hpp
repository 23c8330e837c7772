#pragma once
// "ZCL1": clipboard text in both directions on the control channel. The host
// announces a grant under a new epoch, the viewer acknowledges with the
// directions it takes part in, and text flows in a direction only while the
// grant is on, the handshake for the current epoch is complete, the sender
// may send and the receiver may receive. Texts carry their epoch, so a text
// sent under a withdrawn grant is dropped on arrival.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::lan {

// Failure texts (std::invalid_argument).
inline constexpr std::string_view kClipboardInvalidBindingText = "Invalid clipboard session binding";
inline constexpr std::string_view kClipboardSequenceExhaustedText = "Clipboard sequence exhausted";
inline constexpr std::string_view kClipboardEpochExhaustedText = "Clipboard epoch exhausted";
inline constexpr std::string_view kClipboardInvalidLocalText = "Invalid local clipboard text";
inline constexpr std::string_view kClipboardInvalidSequenceText = "Invalid clipboard sequence";
inline constexpr std::string_view kClipboardInvalidGrantText = "Invalid clipboard grant";
inline constexpr std::string_view kClipboardInvalidAcknowledgementText = "Invalid clipboard acknowledgement";
inline constexpr std::string_view kClipboardInvalidTextEpochText = "Invalid clipboard text epoch";
inline constexpr std::string_view kClipboardInvalidUtf8Text = "Invalid clipboard UTF-8 text";
inline constexpr std::string_view kClipboardUnknownMessageText = "Unknown clipboard message";

inline constexpr std::size_t kClipboardHeaderSize = 46;
inline constexpr std::size_t kMaxClipboardText = 32768;
inline constexpr std::size_t kMaxClipboardMessage = kClipboardHeaderSize + kMaxClipboardText;

enum ClipboardKind : std::uint8_t {
    kClipboardGrant = 1,
    kClipboardAcknowledgement = 2,
    kClipboardText = 3,
};

// Direction bits.
inline constexpr std::uint8_t kClipboardMaySend = 1;
inline constexpr std::uint8_t kClipboardMayReceive = 2;
inline constexpr std::uint8_t kClipboardGranted = 4;  // grant flags only

struct ClipboardCallbacks {
    std::function<void(std::vector<std::uint8_t>)> send;  // bytes for the control channel
    std::function<void(std::string)> text;                // received UTF-8 text
    std::function<void()> send_allowed;                   // sending has become allowed
};

class ClipboardChannel {
public:
    ClipboardChannel(bool host, const Bytes32& binding, ClipboardCallbacks callbacks);

    // The local policy. `granted` counts on the host only. The host opens a
    // new epoch and sends a grant when the grant or its directions change;
    // the viewer sends a new acknowledgement once a grant was accepted.
    // Throws std::invalid_argument "Clipboard epoch exhausted" or "Clipboard
    // sequence exhausted".
    void set_policy(bool granted, bool may_send, bool may_receive);

    // Sends a local text when sending is allowed, else does nothing. Throws
    // std::invalid_argument "Invalid local clipboard text" for more than 32768
    // bytes, a NUL byte or invalid UTF-8.
    void send_text(std::string_view text);

    // One received ZCL1 message. Every refusal is a std::invalid_argument;
    // stale acknowledgements and texts of another epoch are dropped silently.
    void receive(std::span<const std::uint8_t> bytes);

    bool can_send() const noexcept;
    bool can_receive() const noexcept;

    bool host() const noexcept { return host_; }
    bool enabled() const noexcept { return enabled_; }
    bool handshake() const noexcept { return handshake_; }
    std::uint32_t epoch() const noexcept { return epoch_; }

private:
    void write(std::uint8_t kind, std::uint8_t flags, std::span<const std::uint8_t> text = {});

    bool host_;
    bool enabled_ = false;
    bool handshake_ = false;
    std::uint8_t local_bits_ = 0;
    std::uint8_t peer_bits_ = 0;
    std::uint32_t epoch_ = 0;
    std::uint32_t send_sequence_ = 0;
    std::uint32_t receive_sequence_ = 0;
    Bytes32 binding_;
    ClipboardCallbacks callbacks_;
};

}  // namespace remote::lan
