#include "remote/lan/clipboard_channel.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "remote/common/bytes.hpp"

namespace remote::lan {

namespace {
// Layout: magic, kind u8, flags u8, binding, epoch u32, sequence u32
// (little-endian), then the text of a text message.
constexpr std::string_view kMagic = "ZCL1";
constexpr std::uint32_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

bool clipboard_text_valid(std::span<const std::uint8_t> text) noexcept {
    return text.size() <= kMaxClipboardText && std::find(text.begin(), text.end(), 0) == text.end() &&
           remote::utf8_scalar_count(text) >= 0;
}
}  // namespace

ClipboardChannel::ClipboardChannel(bool host, const Bytes32& binding, ClipboardCallbacks callbacks)
    : host_(host), binding_(binding), callbacks_(std::move(callbacks)) {}

bool ClipboardChannel::can_send() const noexcept {
    return enabled_ && handshake_ && (local_bits_ & kClipboardMaySend) && (peer_bits_ & kClipboardMayReceive);
}

bool ClipboardChannel::can_receive() const noexcept {
    return enabled_ && handshake_ && (local_bits_ & kClipboardMayReceive) && (peer_bits_ & kClipboardMaySend);
}

void ClipboardChannel::write(std::uint8_t kind, std::uint8_t flags, std::span<const std::uint8_t> text) {
    if (send_sequence_ == kCounterMax) throw std::invalid_argument(std::string(kClipboardSequenceExhaustedText));
    std::vector<std::uint8_t> out;
    out.reserve(kClipboardHeaderSize + text.size());
    ByteWriter writer(out);
    writer.text(kMagic);
    writer.u8(kind);
    writer.u8(flags);
    writer.bytes(binding_);
    writer.u32_le(epoch_);
    ++send_sequence_;
    writer.u32_le(send_sequence_);
    writer.bytes(text);
    if (callbacks_.send) callbacks_.send(std::move(out));
}

void ClipboardChannel::set_policy(bool granted, bool may_send, bool may_receive) {
    const bool allowed_before = can_send();
    const std::uint8_t bits =
        std::uint8_t((may_send ? kClipboardMaySend : 0) | (may_receive ? kClipboardMayReceive : 0));
    if (host_) {
        if (epoch_ != 0 && granted == enabled_ && bits == local_bits_) return;
        if (epoch_ == kCounterMax) throw std::invalid_argument(std::string(kClipboardEpochExhaustedText));
        // A grant needs a free sequence number; refuse before changing any state.
        if (send_sequence_ == kCounterMax) throw std::invalid_argument(std::string(kClipboardSequenceExhaustedText));
        local_bits_ = bits;
        enabled_ = granted;
        ++epoch_;
        handshake_ = false;
        write(kClipboardGrant, std::uint8_t(bits | (granted ? kClipboardGranted : 0)));
    } else {
        local_bits_ = bits;
        if (epoch_ != 0) write(kClipboardAcknowledgement, bits);
    }
    if (!allowed_before && can_send() && callbacks_.send_allowed) callbacks_.send_allowed();
}

void ClipboardChannel::send_text(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!clipboard_text_valid(bytes)) throw std::invalid_argument(std::string(kClipboardInvalidLocalText));
    if (!can_send()) return;
    write(kClipboardText, 0, bytes);
}

void ClipboardChannel::receive(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes, kClipboardInvalidBindingText);
    const bool magic_matches = reader.match(kMagic);
    const std::uint8_t kind = reader.u8();
    const std::uint8_t flags = reader.u8();
    const bool bound = reader.match(binding_);
    const std::uint32_t epoch = reader.u32_le();
    const std::uint32_t sequence = reader.u32_le();
    if (bytes.size() > kMaxClipboardMessage || !magic_matches || !bound) {
        throw std::invalid_argument(std::string(kClipboardInvalidBindingText));
    }
    if (sequence == 0 || std::uint64_t(sequence) != std::uint64_t(receive_sequence_) + 1) {
        throw std::invalid_argument(std::string(kClipboardInvalidSequenceText));
    }
    receive_sequence_ = sequence;
    const bool allowed_before = can_send();

    switch (kind) {
    case kClipboardGrant:
        if (host_ || epoch <= epoch_ || flags > 7 || !reader.at_end()) {
            throw std::invalid_argument(std::string(kClipboardInvalidGrantText));
        }
        handshake_ = true;
        peer_bits_ = flags & 3;
        enabled_ = (flags & kClipboardGranted) != 0;
        epoch_ = epoch;
        write(kClipboardAcknowledgement, local_bits_);
        break;
    case kClipboardAcknowledgement:
        if (!host_ || epoch == 0 || epoch > epoch_ || flags > 3 || !reader.at_end()) {
            throw std::invalid_argument(std::string(kClipboardInvalidAcknowledgementText));
        }
        if (epoch < epoch_) return;  // for a grant that has since been replaced
        peer_bits_ = flags;
        handshake_ = true;
        break;
    case kClipboardText: {
        if (epoch == 0 || epoch > epoch_ || flags != 0) {
            throw std::invalid_argument(std::string(kClipboardInvalidTextEpochText));
        }
        const auto text = reader.rest();
        if (!clipboard_text_valid(text)) throw std::invalid_argument(std::string(kClipboardInvalidUtf8Text));
        if (epoch == epoch_ && can_receive() && callbacks_.text) {
            callbacks_.text(std::string(text.begin(), text.end()));
        }
        break;
    }
    default:
        throw std::invalid_argument(std::string(kClipboardUnknownMessageText));
    }
    if (!allowed_before && can_send() && callbacks_.send_allowed) callbacks_.send_allowed();
}

}  // namespace remote::lan
