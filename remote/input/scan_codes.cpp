#include "remote/input/scan_codes.hpp"

#include <array>

namespace remote::input {

namespace {

struct Entry {
    std::uint16_t key_index;
    std::uint16_t evdev;
};

// Keys whose code differs from the plain identity of set-1 codes 1..83.
constexpr Entry kMapped[] = {
    // Plain (not extended) codes beyond the main block.
    {0x45, 119},  // Pause (the keyboard reports it without the extended flag)
    {0x54, 99},   // SysRq (Alt+Print)
    {0x56, 86},   // the 102nd key (ISO <>)
    {0x57, 87},   // F11
    {0x58, 88},   // F12
    {0x59, 117},  // keypad =
    {0x64, 183}, {0x65, 184}, {0x66, 185}, {0x67, 186}, {0x68, 187}, {0x69, 188},  // F13..F18
    {0x6A, 189}, {0x6B, 190}, {0x6C, 191}, {0x6D, 192}, {0x6E, 193}, {0x76, 194},  // F19..F24
    {0x70, 93},   // Katakana/Hiragana
    {0x71, 123},  // Hanja
    {0x72, 122},  // Hangul
    {0x73, 89},   // Ro
    {0x79, 92},   // Henkan
    {0x7B, 94},   // Muhenkan
    {0x7D, 124},  // Yen
    // Extended codes.
    {128 + 0x10, 165},  // previous track
    {128 + 0x19, 163},  // next track
    {128 + 0x1C, 96},   // keypad Enter
    {128 + 0x1D, 97},   // right Ctrl
    {128 + 0x20, 113},  // mute
    {128 + 0x21, 140},  // calculator
    {128 + 0x22, 164},  // play/pause
    {128 + 0x24, 166},  // stop
    {128 + 0x2E, 114},  // volume down
    {128 + 0x30, 115},  // volume up
    {128 + 0x32, 172},  // browser home
    {128 + 0x35, 98},   // keypad /
    {128 + 0x37, 99},   // Print Screen
    {128 + 0x38, 100},  // right Alt
    {128 + 0x45, 69},   // Num Lock (reported with the extended flag)
    {128 + 0x46, 119},  // Break (Ctrl+Pause)
    {128 + 0x47, 102},  // Home
    {128 + 0x48, 103},  // Up
    {128 + 0x49, 104},  // Page Up
    {128 + 0x4B, 105},  // Left
    {128 + 0x4D, 106},  // Right
    {128 + 0x4F, 107},  // End
    {128 + 0x50, 108},  // Down
    {128 + 0x51, 109},  // Page Down
    {128 + 0x52, 110},  // Insert
    {128 + 0x53, 111},  // Delete
    {128 + 0x5B, 125},  // left Windows / Super
    {128 + 0x5C, 126},  // right Windows / Super
    {128 + 0x5D, 127},  // Menu
    {128 + 0x5E, 116},  // Power
    {128 + 0x5F, 142},  // Sleep
    {128 + 0x63, 143},  // Wake
    {128 + 0x65, 217},  // browser search
    {128 + 0x66, 156},  // browser favourites
    {128 + 0x67, 173},  // browser refresh
    {128 + 0x68, 128},  // browser stop
    {128 + 0x69, 159},  // browser forward
    {128 + 0x6A, 158},  // browser back
    {128 + 0x6B, 157},  // my computer
    {128 + 0x6C, 155},  // mail
    {128 + 0x6D, 226},  // media select
};

constexpr std::array<std::uint16_t, 256> build_forward() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint16_t code = 1; code <= 83; ++code) table[code] = code;  // Esc .. keypad .
    for (const Entry& entry : kMapped) table[entry.key_index] = entry.evdev;
    return table;
}

constexpr std::array<std::uint16_t, 256> kForward = build_forward();

}  // namespace

std::uint16_t evdev_from_key_index(std::uint32_t key_index) noexcept {
    return key_index < kForward.size() ? kForward[key_index] : 0;
}

std::uint32_t key_index_from_evdev(std::uint16_t evdev) noexcept {
    if (evdev == 0) return 0;
    if (evdev <= 83) return evdev;
    for (const Entry& entry : kMapped) {
        // Pause and Break share one evdev code; the plain Pause scan code wins.
        if (entry.evdev == evdev) return entry.key_index;
    }
    return 0;
}

}  // namespace remote::input
