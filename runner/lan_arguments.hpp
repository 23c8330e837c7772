#pragma once
// Reading the argument map of a call on "remote.lan_media": the runner's
// channel argument rules with the missing-key text "Missing LAN argument: ",
// optional texts that read as empty when absent, and the control
// "generation", which may be a 32- or 64-bit integer and must not be negative.

#include <cstdint>
#include <string>
#include <string_view>

#include "runner/channel_arguments.hpp"

namespace runner {

inline constexpr std::string_view kMissingLanArgumentText = "Missing LAN argument: ";
inline constexpr std::string_view kInvalidGenerationText = "Invalid control request generation";

class LanArguments : public ChannelArguments {
public:
    // `arguments` must be a map (else "bad variant access") and outlive the reader.
    explicit LanArguments(const toolkit::EncodableValue& arguments)
        : ChannelArguments(arguments, kMissingLanArgumentText) {}

    // The empty text when absent; a present value must be a text.
    std::string text_or_empty(std::string_view key) const { return optional_text(key).value_or(std::string()); }
    // "generation": 32- or 64-bit, not negative ("Invalid control request generation").
    std::uint64_t generation() const;
};

}  // namespace runner
