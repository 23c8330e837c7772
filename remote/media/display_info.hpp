#pragma once
// One attached display as the display enumeration lists it.

#include <cstdint>
#include <string>

namespace remote::media {

struct DisplayInfo {
    // A rectangle in virtual-desktop coordinates; right and bottom are exclusive.
    struct Rect {
        std::int32_t left = 0;
        std::int32_t top = 0;
        std::int32_t right = 0;
        std::int32_t bottom = 0;
        bool operator==(const Rect&) const = default;
    };

    // The display's device name; the same text that its capture output reports.
    std::u16string name;
    // The display's rectangle in virtual-desktop coordinates.
    Rect rectangle;
    // Refresh-rate class: 144, 120, 90, 60 or 30.
    std::uint32_t hz = 0;
    // Whether this is the primary display.
    bool primary = false;

    bool operator==(const DisplayInfo&) const = default;
};

}  // namespace remote::media
