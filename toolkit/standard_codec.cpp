#include "toolkit/standard_codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <openssl/crypto.h>

#include "remote/common/text.hpp"

namespace toolkit {

namespace {

enum Tag : std::uint8_t {
    kNull = 0x00,
    kTrue = 0x01,
    kFalse = 0x02,
    kInt32 = 0x03,
    kInt64 = 0x04,
    kDouble = 0x06,
    kString = 0x07,
    kBytes = 0x08,
    kList = 0x0C,
    kMap = 0x0D,
};

enum ReplyTag : std::uint8_t { kReplySuccess = 0x00, kReplyError = 0x01 };

[[noreturn]] void refuse(const char* what) { throw std::invalid_argument(std::string("Malformed codec message: ") + what); }

class Writer {
public:
    void byte(std::uint8_t value) { out_.push_back(value); }

    template <class T>
    void little(T value) {
        using U = std::make_unsigned_t<T>;
        U bits = static_cast<U>(value);
        for (std::size_t i = 0; i < sizeof(U); ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }

    void size(std::size_t count) {
        if (count > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("Codec value is too large");
        little<std::uint32_t>(static_cast<std::uint32_t>(count));
    }

    void raw(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), bytes, bytes + size);
    }

    void text(std::string_view text) {
        size(text.size());
        raw(text.data(), text.size());
    }

    void value(const EncodableValue& value, std::size_t depth) {
        if (depth > kMaxDepth) throw std::length_error("Codec value is nested too deeply");
        switch (value.kind()) {
        case ValueKind::null:
            byte(kNull);
            break;
        case ValueKind::boolean:
            byte(value.get<bool>() ? kTrue : kFalse);
            break;
        case ValueKind::int32:
            byte(kInt32);
            little<std::int32_t>(value.get<std::int32_t>());
            break;
        case ValueKind::int64:
            byte(kInt64);
            little<std::int64_t>(value.get<std::int64_t>());
            break;
        case ValueKind::float64:
            byte(kDouble);
            little<std::uint64_t>(std::bit_cast<std::uint64_t>(value.get<double>()));
            break;
        case ValueKind::string:
            byte(kString);
            text(value.get<std::string>());
            break;
        case ValueKind::bytes: {
            const auto& bytes = value.get<EncodableValue::Bytes>();
            byte(kBytes);
            size(bytes.size());
            raw(bytes.data(), bytes.size());
            break;
        }
        case ValueKind::list: {
            const auto& list = value.get<EncodableList>();
            byte(kList);
            size(list.size());
            for (const auto& item : list) this->value(item, depth + 1);
            break;
        }
        case ValueKind::map: {
            const auto& map = value.get<EncodableMap>();
            byte(kMap);
            size(map.size());
            for (const auto& [key, item] : map) {
                text(key);
                this->value(item, depth + 1);
            }
            break;
        }
        }
    }

    MessageBytes take() { return std::move(out_); }

private:
    MessageBytes out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::size_t remaining() const { return in_.size() - pos_; }
    bool at_end() const { return pos_ == in_.size(); }

    std::uint8_t byte() {
        need(1);
        return in_[pos_++];
    }

    template <class T>
    T little() {
        using U = std::make_unsigned_t<T>;
        need(sizeof(U));
        U bits = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i) bits |= static_cast<U>(static_cast<U>(in_[pos_ + i]) << (8 * i));
        pos_ += sizeof(U);
        return static_cast<T>(bits);
    }

    std::size_t size() { return little<std::uint32_t>(); }

    std::string text() {
        std::size_t count = size();
        need(count);
        std::string result(reinterpret_cast<const char*>(in_.data() + pos_), count);
        pos_ += count;
        if (!remote::is_valid_utf8(result)) {
            OPENSSL_cleanse(result.data(), result.size());
            refuse("text is not valid UTF-8");
        }
        return result;
    }

    EncodableValue value(std::size_t depth) {
        if (depth > kMaxDepth) refuse("values nested too deeply");
        std::uint8_t tag = byte();
        switch (tag) {
        case kNull:
            return EncodableValue();
        case kTrue:
            return EncodableValue(true);
        case kFalse:
            return EncodableValue(false);
        case kInt32:
            return EncodableValue(little<std::int32_t>());
        case kInt64:
            return EncodableValue(static_cast<long>(little<std::int64_t>()));
        case kDouble:
            return EncodableValue(std::bit_cast<double>(little<std::uint64_t>()));
        case kString:
            return EncodableValue(text());
        case kBytes: {
            std::size_t count = size();
            need(count);
            EncodableValue::Bytes bytes(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                        in_.begin() + static_cast<std::ptrdiff_t>(pos_ + count));
            pos_ += count;
            return EncodableValue(std::move(bytes));
        }
        case kList: {
            std::size_t count = size();
            // Every item takes at least its tag byte.
            if (count > remaining()) refuse("list count exceeds the message");
            EncodableValue result{EncodableList{}};
            auto& list = result.get<EncodableList>();
            list.reserve(count);
            for (std::size_t i = 0; i < count; ++i) list.push_back(value(depth + 1));
            return result;
        }
        case kMap: {
            std::size_t count = size();
            // Every entry takes at least a 4-byte key length and a tag byte.
            if (count > remaining() / 5) refuse("map count exceeds the message");
            EncodableValue result{EncodableMap{}};
            auto& map = result.get<EncodableMap>();
            for (std::size_t i = 0; i < count; ++i) {
                std::string key = text();
                if (!map.empty() && !(map.rbegin()->first < key)) refuse("map keys repeated or out of order");
                EncodableValue item = value(depth + 1);
                map.emplace_hint(map.end(), std::move(key), std::move(item));
            }
            return result;
        }
        default:
            refuse("unknown value tag");
        }
    }

    void finish() const {
        if (!at_end()) refuse("bytes left after the value");
    }

private:
    void need(std::size_t count) const {
        if (count > remaining()) refuse("truncated");
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

}  // namespace

MethodReply MethodReply::success(EncodableValue value) {
    MethodReply reply;
    reply.kind = ReplyKind::success;
    reply.value = std::move(value);
    return reply;
}

MethodReply MethodReply::error(std::string code, std::optional<std::string> message, EncodableValue details) {
    MethodReply reply;
    reply.kind = ReplyKind::error;
    reply.code = std::move(code);
    reply.message = std::move(message);
    reply.details = std::move(details);
    return reply;
}

MethodReply MethodReply::not_implemented() { return MethodReply{}; }

void wipe(MethodCall& call) noexcept { wipe(call.arguments); }

void wipe(MethodReply& reply) noexcept {
    wipe(reply.value);
    wipe(reply.details);
    if (!reply.code.empty()) OPENSSL_cleanse(reply.code.data(), reply.code.size());
    if (reply.message && !reply.message->empty()) OPENSSL_cleanse(reply.message->data(), reply.message->size());
}

MessageBytes StandardCodec::encode_value(const EncodableValue& value) {
    Writer writer;
    writer.value(value, 0);
    return writer.take();
}

EncodableValue StandardCodec::decode_value(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    EncodableValue value = reader.value(0);
    reader.finish();
    return value;
}

MessageBytes StandardCodec::encode_method_call(const MethodCall& call) {
    Writer writer;
    writer.text(call.method);
    writer.value(call.arguments, 0);
    return writer.take();
}

MethodCall StandardCodec::decode_method_call(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    MethodCall call;
    call.method = reader.text();
    call.arguments = reader.value(0);
    reader.finish();
    return call;
}

MessageBytes StandardCodec::encode_success(const EncodableValue& value) {
    Writer writer;
    writer.byte(kReplySuccess);
    writer.value(value, 0);
    return writer.take();
}

MessageBytes StandardCodec::encode_error(std::string_view code, const std::optional<std::string>& message,
                                         const EncodableValue& details) {
    Writer writer;
    writer.byte(kReplyError);
    writer.text(code);
    if (message) {
        writer.value(EncodableValue(*message), 0);
    } else {
        writer.value(EncodableValue(), 0);
    }
    writer.value(details, 0);
    return writer.take();
}

MessageBytes StandardCodec::encode_reply(const MethodReply& reply) {
    switch (reply.kind) {
    case ReplyKind::success:
        return encode_success(reply.value);
    case ReplyKind::error:
        return encode_error(reply.code, reply.message, reply.details);
    case ReplyKind::not_implemented:
        break;
    }
    return encode_not_implemented();
}

MethodReply StandardCodec::decode_reply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return MethodReply::not_implemented();
    Reader reader(bytes);
    MethodReply reply;
    std::uint8_t tag = reader.byte();
    if (tag == kReplySuccess) {
        reply.kind = ReplyKind::success;
        reply.value = reader.value(0);
    } else if (tag == kReplyError) {
        reply.kind = ReplyKind::error;
        reply.code = reader.text();
        EncodableValue message = reader.value(0);
        if (auto* text = message.get_if<std::string>()) {
            reply.message = std::move(*text);
        } else if (!message.is_null()) {
            refuse("error message is neither null nor text");
        }
        reply.details = reader.value(0);
    } else {
        refuse("unknown reply tag");
    }
    reader.finish();
    return reply;
}

}  // namespace toolkit
