#pragma once
// Method channels on a BinaryMessenger with the standard method codec.
//
// The calling side invokes a method with one argument value and gets exactly
// one MethodReply (success, error or not implemented), always later through
// the event loop. The answering side installs a handler that receives the
// decoded call and a MethodResult to answer once. Decoded calls and replies
// are wiped after their handler or callback returned, since some carry
// passwords.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/binary_messenger.hpp"
#include "toolkit/standard_codec.hpp"

namespace toolkit {

// The answer of one call. Copies share one answer: the first of success(),
// error() or not_implemented() answers, any later one raises
// std::logic_error. Dropping every copy unanswered answers not implemented.
class MethodResult {
public:
    MethodResult() = default;
    explicit MethodResult(BinaryResponder responder) : responder_(std::move(responder)) {}

    void success(const EncodableValue& value = {}) const;
    void error(std::string_view code, const std::optional<std::string>& message = std::nullopt,
               const EncodableValue& details = {}) const;
    void not_implemented() const;
    void reply(const MethodReply& reply) const;

    bool answered() const noexcept { return responder_.answered(); }

private:
    BinaryResponder responder_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;
using MethodReplyCallback = std::function<void(const MethodReply& reply)>;

class MethodChannel {
public:
    // The messenger must outlive the channel.
    MethodChannel(BinaryMessenger& messenger, std::string name);
    ~MethodChannel() = default;
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const noexcept { return name_; }

    // Calls the method on the other side; `on_reply` (may be empty) runs once
    // with its answer. The arguments are wiped after they were encoded.
    void invoke_method(std::string_view method, EncodableValue arguments = {}, MethodReplyCallback on_reply = {});

    // Installs the handler for calls from the other side; an empty handler
    // removes it (calls then answer not implemented). A handler that raises a
    // standard exception without having answered answers an error with code
    // "error" and the exception's text.
    void set_method_call_handler(MethodCallHandler handler);

private:
    BinaryMessenger& messenger_;
    std::string name_;
};

}  // namespace toolkit
