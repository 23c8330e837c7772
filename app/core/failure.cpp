#include "app/core/failure.hpp"

#include "remote/identity/profile_file.hpp"

namespace app {

ChannelFailure::ChannelFailure(std::string code, std::optional<std::string> message)
    : Failure(message ? *message : code), code_(std::move(code)), message_(std::move(message)) {}

NotImplementedFailure::NotImplementedFailure(const std::string& channel, const std::string& method)
    : Failure("No implementation found for method " + method + " on channel " + channel) {}

bool isOrdinary(const std::exception& failure) noexcept {
    return dynamic_cast<const Failure*>(&failure) != nullptr ||
           dynamic_cast<const remote::identity::FileError*>(&failure) != nullptr;
}

std::string failureText(const std::exception& failure) { return failure.what(); }

}  // namespace app
