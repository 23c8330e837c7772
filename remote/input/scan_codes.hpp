#pragma once
// Keyboard scan codes as they travel between viewer and host (PC set 1, with
// the extended flag as the key index's 128 bit), mapped to Linux evdev key
// codes. X keycodes are evdev codes plus 8. One table serves the host's
// injector and the viewer's collector.

#include <cstdint>

namespace remote::input {

// The evdev code of key index (extended * 128 + scan code), or 0 when the key
// has no Linux counterpart.
std::uint16_t evdev_from_key_index(std::uint32_t key_index) noexcept;

// The key index of an evdev code, or 0 when the code has no scan code here.
std::uint32_t key_index_from_evdev(std::uint16_t evdev) noexcept;

inline constexpr std::uint32_t kXKeycodeOffset = 8;

}  // namespace remote::input
