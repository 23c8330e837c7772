#pragma once
// The standard method codec: a binary encoding of EncodableValue plus the
// method-call and reply envelopes carried on method channels.
//
// Value layout (all numbers little-endian): one tag byte, then
//   0x00 null | 0x01 true | 0x02 false
//   0x03 int32 (4 bytes) | 0x04 int64 (8 bytes) | 0x06 double (8 bytes, IEEE 754)
//   0x07 text:  u32 byte count, UTF-8 bytes
//   0x08 bytes: u32 byte count, bytes
//   0x0C list:  u32 item count, items
//   0x0D map:   u32 entry count, entries in ascending key order, each a key
//               (u32 byte count, UTF-8 bytes, no tag) followed by its value
// Method call: the method name (u32 byte count, UTF-8), then the argument value.
// Reply: no bytes = not implemented; 0x00 then the value = success;
//        0x01, the code (u32 byte count, UTF-8), the message (a null or text
//        value), the details value = error.
//
// Decoding is strict: unknown tags, truncated or left-over bytes, invalid
// UTF-8, repeated or unordered map keys, counts larger than the remaining
// input and nesting deeper than kMaxDepth are refused with
// std::invalid_argument.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "toolkit/encodable_value.hpp"
#include "toolkit/message_bytes.hpp"

namespace toolkit {

inline constexpr std::size_t kMaxDepth = 64;

struct MethodCall {
    std::string method;
    EncodableValue arguments;  // null when the caller sent none
};

enum class ReplyKind : std::uint8_t { success, error, not_implemented };

struct MethodReply {
    ReplyKind kind = ReplyKind::not_implemented;
    EncodableValue value;                // success value
    std::string code;                    // error code
    std::optional<std::string> message;  // error message, may be absent
    EncodableValue details;              // error details

    static MethodReply success(EncodableValue value);
    static MethodReply error(std::string code, std::optional<std::string> message = std::nullopt,
                             EncodableValue details = {});
    static MethodReply not_implemented();
};

// Wipes every text of the call or reply (they may carry passwords).
void wipe(MethodCall& call) noexcept;
void wipe(MethodReply& reply) noexcept;

class StandardCodec {
public:
    static MessageBytes encode_value(const EncodableValue& value);
    static EncodableValue decode_value(std::span<const std::uint8_t> bytes);

    static MessageBytes encode_method_call(const MethodCall& call);
    static MethodCall decode_method_call(std::span<const std::uint8_t> bytes);

    static MessageBytes encode_success(const EncodableValue& value);
    static MessageBytes encode_error(std::string_view code, const std::optional<std::string>& message,
                                     const EncodableValue& details);
    static MessageBytes encode_not_implemented() { return {}; }
    static MessageBytes encode_reply(const MethodReply& reply);
    static MethodReply decode_reply(std::span<const std::uint8_t> bytes);
};

}  // namespace toolkit
