#include "app/core/channel_client.hpp"

#include "app/core/failure.hpp"

namespace app {

ChannelClient::ChannelClient(toolkit::BinaryMessenger& messenger, std::string name)
    : channel_(messenger, std::move(name)) {}

Task<toolkit::EncodableValue> ChannelClient::invoke(std::string method, toolkit::EncodableValue arguments) {
    // Nothing of this client is touched after the wait: it may be gone.
    const std::string channel = channel_.name();
    Completion<toolkit::MethodReply> answer;
    channel_.invoke_method(
        method, std::move(arguments),
        [reply = answer.resolver()](const toolkit::MethodReply& decoded) { reply.resolve(decoded); });
    toolkit::MethodReply reply = co_await answer;
    switch (reply.kind) {
    case toolkit::ReplyKind::success: {
        toolkit::EncodableValue value = std::move(reply.value);
        toolkit::wipe(reply);
        co_return value;
    }
    case toolkit::ReplyKind::error: {
        ChannelFailure failure(reply.code, reply.message);
        toolkit::wipe(reply);
        throw failure;
    }
    case toolkit::ReplyKind::not_implemented: break;
    }
    throw NotImplementedFailure(channel, method);
}

void ChannelClient::setMethodCallHandler(toolkit::MethodCallHandler handler) {
    channel_.set_method_call_handler(std::move(handler));
}

}  // namespace app
