#pragma once
// Named binary message channels between the runner and the app.
//
// A MessengerHub joins two endpoints, the runner's and the app's. A message
// sent on one endpoint reaches the handler installed for that channel name on
// the other endpoint; the handler answers once through its BinaryResponder and
// the answer reaches the sender's reply callback. Every delivery, of a
// message and of its answer, is posted to the Qt event loop of the thread that
// built the hub; nothing is ever delivered inside the call that sent it.
// Message and answer buffers are wiped once delivered.
//
// A channel without a handler answers with no bytes, which the method codec
// reads as "not implemented". A responder dropped without an answer answers
// with no bytes as well, so a sender always gets exactly one answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/message_bytes.hpp"

namespace toolkit {

namespace detail {
struct HubCore;
struct ResponderState;
}  // namespace detail

using BinaryReply = std::function<void(std::span<const std::uint8_t> reply)>;

// The handler's handle for answering one message. Copies share one answer:
// the first send() answers, a later send() raises std::logic_error.
class BinaryResponder {
public:
    BinaryResponder() = default;

    void send(MessageBytes reply) const;
    bool answered() const noexcept;

private:
    friend struct detail::HubCore;
    explicit BinaryResponder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ResponderState> state_;
};

using BinaryMessageHandler = std::function<void(std::span<const std::uint8_t> message, BinaryResponder responder)>;

class BinaryMessenger {
public:
    virtual ~BinaryMessenger() = default;

    // Sends on any thread; the reply callback (may be empty) runs later on the
    // hub's thread.
    virtual void send(std::string_view channel, MessageBytes message, BinaryReply reply = {}) = 0;

    // Installs (or with an empty handler removes) the handler for messages
    // that the other endpoint sends on the channel. Runs on the hub's thread.
    virtual void set_message_handler(std::string_view channel, BinaryMessageHandler handler) = 0;
};

class MessengerHub {
public:
    // Build on the thread whose Qt event loop delivers the messages; a
    // QCoreApplication must exist.
    MessengerHub();
    ~MessengerHub();
    MessengerHub(const MessengerHub&) = delete;
    MessengerHub& operator=(const MessengerHub&) = delete;

    BinaryMessenger& runner();
    BinaryMessenger& app();

private:
    std::shared_ptr<detail::HubCore> core_;
};

}  // namespace toolkit
