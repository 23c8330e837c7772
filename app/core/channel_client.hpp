#pragma once
// The app's side of one method channel as awaitable calls.
//
//   toolkit::EncodableValue status = co_await client.invoke("status");
//
// A success gives its value; an error answer fails with ChannelFailure, a
// missing method with NotImplementedFailure. The reply is copied out of the
// toolkit's buffer (which it wipes after the callback) and the step resumes
// from the event loop.

#include <string>

#include "app/core/task.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/encodable_value.hpp"
#include "toolkit/method_channel.hpp"

namespace app {

class ChannelClient {
public:
    // The messenger must outlive the client.
    ChannelClient(toolkit::BinaryMessenger& messenger, std::string name);

    const std::string& name() const noexcept { return channel_.name(); }

    Task<toolkit::EncodableValue> invoke(std::string method, toolkit::EncodableValue arguments = {});

    // Handler for calls from the runner on this channel (empty removes it).
    void setMethodCallHandler(toolkit::MethodCallHandler handler);

private:
    toolkit::MethodChannel channel_;
};

}  // namespace app
