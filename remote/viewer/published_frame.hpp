#pragma once
// One RGBA picture of the texture presenter, shared by reference counting
// between its pixel pool, its pending queue, its published slot and the UI
// while the UI reads the pixels.

#include <cstdint>

#include "remote/common/fresh_memory.hpp"

namespace remote::viewer {

struct PublishedFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    FreshBytes pixels;                 // width * height * 4, rows top to bottom, R G B A
    std::int64_t ready = 0;            // steady ns handed in with the frame
    std::uint64_t id = 0;              // presentation id, from 1 within one presenter session
    bool interpolated = false;         // synthesized between two received frames
    bool opaque = false;               // every alpha is 255 (known from the readback; false when unknown)
    std::int64_t time = 0;             // steady ns when the pixels became available
};

}  // namespace remote::viewer
