#pragma once
// "ZCR1": the host's cursor position and visibility, host to viewer, bound
// to the session by the transcript digest.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "remote/common/text.hpp"
#include "remote/media/display_info.hpp"

namespace remote::lan {

// Failure texts (std::invalid_argument).
inline constexpr std::string_view kCursorInvalidMessageText = "Invalid cursor session message";
inline constexpr std::string_view kCursorInvalidSequenceText = "Invalid cursor sequence";
inline constexpr std::string_view kCursorInvalidBoundsText = "Invalid cursor desktop bounds";

inline constexpr std::size_t kCursorMessageSize = 45;

// The cursor on the captured display: x and y scaled to 0..65535 (0 = left or
// top pixel, 65535 = right or bottom pixel); 0, 0 when not visible.
struct RemoteCursor {
    std::uint8_t visible = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const RemoteCursor&) const = default;
};

// The 45-byte message. Throws std::invalid_argument "Invalid cursor sequence"
// for sequence 0 (the counter never wraps).
std::vector<std::uint8_t> encode_cursor(const Bytes32& binding, std::uint32_t sequence,
                                        const RemoteCursor& cursor);

// Reads one message; the sequence must be `last_sequence` + 1 and becomes the
// new `last_sequence`. Throws std::invalid_argument "Invalid cursor session
// message" or "Invalid cursor sequence"; `last_sequence` is unchanged then.
RemoteCursor decode_cursor(std::span<const std::uint8_t> bytes, const Bytes32& binding,
                           std::uint32_t& last_sequence);

// The cursor for a pointer at (px, py) in desktop coordinates relative to the
// captured display `bounds`: visible and scaled when `showing` and the point
// lies in the rectangle (right and bottom exclusive), else invisible at 0, 0.
// Throws std::invalid_argument "Invalid cursor desktop bounds" unless the
// rectangle is more than one pixel wide and high.
RemoteCursor cursor_from_position(const remote::media::DisplayInfo::Rect& bounds, bool showing,
                                  std::int64_t px, std::int64_t py);

}  // namespace remote::lan
