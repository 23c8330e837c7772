#pragma once
// The ordinary failures of the app: what a step may fail with and what the
// app shows as a text. Anything else that escapes a step is a programming
// fault and is not caught.
//
//   FormatFailure         a value, option, file or answer of the wrong form
//   StateFailure          an operation that the current state does not allow
//   ChannelFailure        an error answer of a method channel
//   NotImplementedFailure a method the other side of a channel does not have
//   NetworkFailure        an HTTP request that failed or answered badly
//   SocketFailure         a socket that failed or closed
//   TimeoutFailure        a wait that ran out of time
// and the file failures of the profile folder (remote::identity::FileError).

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace app {

// Base of the app's own ordinary failures; what() is the text the app shows.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FormatFailure : public Failure {
public:
    using Failure::Failure;
};

class StateFailure : public Failure {
public:
    using Failure::Failure;
};

// An error answer: its text is the message, or the code when it has none.
class ChannelFailure : public Failure {
public:
    ChannelFailure(std::string code, std::optional<std::string> message);
    const std::string& code() const noexcept { return code_; }
    const std::optional<std::string>& message() const noexcept { return message_; }

private:
    std::string code_;
    std::optional<std::string> message_;
};

class NotImplementedFailure : public Failure {
public:
    NotImplementedFailure(const std::string& channel, const std::string& method);
};

class NetworkFailure : public Failure {
public:
    using Failure::Failure;
};

class SocketFailure : public Failure {
public:
    using Failure::Failure;
};

class TimeoutFailure : public Failure {
public:
    using Failure::Failure;
};

// True for the failures above and for file failures of the profile folder.
bool isOrdinary(const std::exception& failure) noexcept;

// The text shown for an ordinary failure: its message (a channel error's
// message, else its code; every other failure its own text).
std::string failureText(const std::exception& failure);

// Calls `ordinary` with the failure when `error` holds an ordinary failure;
// rethrows anything else.
template <class Handler>
void handleFailure(const std::exception_ptr& error, Handler&& ordinary) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        ordinary(failure);
    }
}

}  // namespace app
