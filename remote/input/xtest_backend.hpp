#pragma once
// Input injection into an X display through XTest, on a connection of its own
// (opened on first use; used only under the injector's lock).
//
// Pointer positions 0..65535 map onto the primary monitor (or the whole root
// window for the virtual desktop) as the exact inverse of the viewer's
// rounding; buttons 1, 2, 3 of the session are X buttons 1, 3, 2; wheel deltas
// become one click per 120 with the remainder kept per axis; keys go by
// scan code through the shared evdev table; text goes per character through
// its key on the keymap or, when it has none, through a spare keycode that is
// mapped to the character for as long as it is needed.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/input/input_backend.hpp"

struct xcb_connection_t;

namespace remote::input {

// The root-window pixels that pointer positions 0..65535 span: the primary
// monitor (the first monitor when none is primary, the root window without
// RandR monitors), or the whole root window for the virtual desktop.
struct PointerArea {
    std::int32_t x = 0, y = 0;
    std::int32_t width = 1, height = 1;
};
PointerArea pointer_area(xcb_connection_t* conn, bool virtual_desktop);

// The pixel of position 0..65535 across `size` pixels: the exact inverse of
// the viewer's round(p / (size - 1) * 65535).
std::int32_t position_pixel(std::int32_t value, std::int32_t size) noexcept;

class XTestBackend final : public InputBackend {
public:
    // `session_pid` is the process whose logind session must be active (0:
    // this process), for a helper that runs outside the user's session.
    explicit XTestBackend(std::string display_name = {}, pid_t session_pid = 0);
    ~XTestBackend() override;

    SendOutcome send(std::span<const InjectedEvent> events, bool text) override;
    std::uint32_t input_desktop_error() override;
    bool local_key_down(std::uint32_t virtual_key) override;
    void reset() override;
    void keep_awake() override;

    // 0 when the display answers, its screen saver is off and (where logind
    // knows this process's session) the session is active; else a status number.
    static std::uint32_t check_input_desktop(const std::string& display_name, pid_t session_pid = 0);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::input
