#pragma once
// Injection through a kernel input device of our own (/dev/uinput), for the
// administrator input helper on a display whose X server reads the kernel's
// input devices. The device "ZERAV injected input" has absolute X and Y
// spanning the root window, the three buttons, both wheels (whole notches and
// high resolution) and every key of the scan-code table. Text, the
// input-desktop check and the local keys go through XTest on the same display:
// the kernel has no Unicode key event.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/input/input_backend.hpp"
#include "remote/input/xtest_backend.hpp"

namespace remote::input {

struct UinputEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    friend bool operator==(const UinputEvent&, const UinputEvent&) = default;
};

// The pure translation of one logical event into kernel events, ending with
// one SYN_REPORT; nothing for a key without a Linux code or a text unit.
// Positions map onto root pixels by XTest's rules (`primary` or, with the
// virtual-desktop flag, `desktop`); wheel deltas carry whole notches of 120
// with the remainder kept per axis, and the high-resolution axes the delta as
// given.
class UinputTranslator {
public:
    std::vector<UinputEvent> translate(const InjectedEvent& event, const PointerArea& primary,
                                       const PointerArea& desktop);
    void reset() noexcept { wheel_rest_[0] = wheel_rest_[1] = 0; }

private:
    std::int32_t wheel_rest_[2] = {0, 0};
};

class UinputBackend final : public InputBackend {
public:
    // Takes over `uinput_fd` (opened O_WRONLY on /dev/uinput) and creates the
    // device sized to the root window of `display_name`. Throws
    // std::runtime_error "<step> failed (errno N)" when a step fails.
    UinputBackend(int uinput_fd, std::string display_name, pid_t session_pid);
    ~UinputBackend() override;  // destroying the device releases its keys

    SendOutcome send(std::span<const InjectedEvent> events, bool text) override;
    std::uint32_t input_desktop_error() override;
    bool local_key_down(std::uint32_t virtual_key) override;
    void reset() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::input
