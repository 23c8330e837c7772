#include "toolkit/method_channel.hpp"

#include <stdexcept>

#include <QtGlobal>

namespace toolkit {

void MethodResult::success(const EncodableValue& value) const { responder_.send(StandardCodec::encode_success(value)); }

void MethodResult::error(std::string_view code, const std::optional<std::string>& message,
                         const EncodableValue& details) const {
    responder_.send(StandardCodec::encode_error(code, message, details));
}

void MethodResult::not_implemented() const { responder_.send(StandardCodec::encode_not_implemented()); }

void MethodResult::reply(const MethodReply& reply) const { responder_.send(StandardCodec::encode_reply(reply)); }

MethodChannel::MethodChannel(BinaryMessenger& messenger, std::string name)
    : messenger_(messenger), name_(std::move(name)) {}

void MethodChannel::invoke_method(std::string_view method, EncodableValue arguments, MethodReplyCallback on_reply) {
    MethodCall call{std::string(method), std::move(arguments)};
    MessageBytes message;
    try {
        message = StandardCodec::encode_method_call(call);
    } catch (...) {
        wipe(call);
        throw;
    }
    wipe(call);
    BinaryReply reply;
    if (on_reply) {
        reply = [on_reply = std::move(on_reply)](std::span<const std::uint8_t> bytes) {
            MethodReply decoded;
            try {
                decoded = StandardCodec::decode_reply(bytes);
            } catch (const std::exception& error) {
                decoded = MethodReply::error("codec", std::string(error.what()));
            }
            on_reply(decoded);
            wipe(decoded);
        };
    }
    messenger_.send(name_, std::move(message), std::move(reply));
}

void MethodChannel::set_method_call_handler(MethodCallHandler handler) {
    if (!handler) {
        messenger_.set_message_handler(name_, {});
        return;
    }
    messenger_.set_message_handler(
        name_, [handler = std::move(handler), name = name_](std::span<const std::uint8_t> message,
                                                            BinaryResponder responder) {
            MethodResult result(responder);
            MethodCall call;
            try {
                call = StandardCodec::decode_method_call(message);
            } catch (const std::exception& error) {
                result.error("codec", std::string(error.what()));
                return;
            }
            try {
                handler(call, result);
            } catch (const std::exception& error) {
                if (!result.answered()) {
                    result.error("error", std::string(error.what()));
                } else {
                    qWarning("Handler of channel \"%s\" raised after answering: %s", name.c_str(), error.what());
                }
            }
            wipe(call);
        });
}

}  // namespace toolkit
