#pragma once
// "ZMO1": the host's display list, sent once per session so that the viewer
// can offer a choice of display.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::lan {

// Failure texts (std::invalid_argument).
inline constexpr std::string_view kDisplayListInvalidText = "Invalid session display list";
inline constexpr std::string_view kDisplayCountInvalidText = "Invalid display count";
inline constexpr std::string_view kDisplayDescriptorInvalidText = "Invalid display descriptor";

inline constexpr std::size_t kMaxDisplayDescriptors = 16;

struct DisplayDescriptor {
    std::uint32_t index = 0;  // its position in the list
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh = 0;  // Hz
    bool operator==(const DisplayDescriptor&) const = default;
};

// 37 + 16 × n bytes; the descriptors are written as given. Throws
// std::invalid_argument "Invalid display count" for an empty list or more
// than 16 descriptors.
std::vector<std::uint8_t> encode_display_list(std::span<const DisplayDescriptor> displays,
                                              const Bytes32& binding);

// Throws std::invalid_argument "Invalid session display list" (length, count,
// magic, binding) or "Invalid display descriptor" (index out of place, width
// or height outside 48..32768, refresh rate not 30, 60, 90, 120 or 144).
std::vector<DisplayDescriptor> decode_display_list(std::span<const std::uint8_t> bytes,
                                                   const Bytes32& binding);

}  // namespace remote::lan
