#pragma once
// The shared 20-byte input event: made by the viewer's input collector,
// carried in session control messages and the helper pipe, applied on the host.

#include <cstdint>

struct RcInputEvent {
    std::uint32_t type;  // 1 move, 2 button, 3 wheel, 4 key, 5 release all, 6 heartbeat, 7 system keys
    std::int32_t a;
    std::int32_t b;
    std::int32_t c;
    std::int32_t d;
};
static_assert(sizeof(RcInputEvent) == 20, "RcInputEvent is a 20-byte wire record");

namespace remote {

enum RcInputEventType : std::uint32_t {
    kInputPointerMove = 1,
    kInputButton = 2,
    kInputWheel = 3,
    kInputKey = 4,
    kInputReleaseAll = 5,
    kInputHeartbeat = 6,
    kInputSystemKeys = 7,
};

}  // namespace remote
