#pragma once
// What the host's injector needs of the system: inject a batch of input
// events in one call, tell whether the input desktop is the normal user
// session, and read the local modifier keys and mouse buttons.

#include <cstddef>
#include <cstdint>
#include <span>

namespace remote::input {

// Marks input that this program injects. On X the injected events are told
// apart by their XTEST (or our uinput) source device; the value travels where
// a numeric tag is needed.
inline constexpr std::uint32_t kInjectedInputTag = 0x5A524E49;

// The name of the administrator input helper's uinput device: input from a
// kernel device of this name is always ours.
inline constexpr const char* kUinputDeviceName = "ZERAV injected input";

// The name of our own uinput device as the X server lists it; input from it
// is always ours.
inline constexpr const char* kInjectedInputDeviceName = "ombrix injected input";

// One system input event, in the injector's logical form.
struct InjectedEvent {
    enum class Kind : std::uint8_t { mouse, keyboard };

    // Mouse flags.
    static constexpr std::uint32_t kMove = 0x0001;
    static constexpr std::uint32_t kLeftDown = 0x0002;
    static constexpr std::uint32_t kLeftUp = 0x0004;
    static constexpr std::uint32_t kRightDown = 0x0008;
    static constexpr std::uint32_t kRightUp = 0x0010;
    static constexpr std::uint32_t kMiddleDown = 0x0020;
    static constexpr std::uint32_t kMiddleUp = 0x0040;
    static constexpr std::uint32_t kWheel = 0x0800;
    static constexpr std::uint32_t kHWheel = 0x1000;
    static constexpr std::uint32_t kVirtualDesk = 0x4000;
    static constexpr std::uint32_t kAbsolute = 0x8000;
    // Keyboard flags.
    static constexpr std::uint32_t kExtendedKey = 0x0001;
    static constexpr std::uint32_t kKeyUp = 0x0002;
    static constexpr std::uint32_t kUnicode = 0x0004;
    static constexpr std::uint32_t kScanCode = 0x0008;

    Kind kind = Kind::mouse;
    std::int32_t dx = 0;      // mouse: x (0..65535 when absolute)
    std::int32_t dy = 0;      // mouse: y
    std::int32_t data = 0;    // mouse: wheel delta
    std::uint16_t scan = 0;   // keyboard: scan code, or the UTF-16 unit with kUnicode
    std::uint32_t flags = 0;

    static InjectedEvent mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
        return {Kind::mouse, dx, dy, data, 0, flags};
    }
    static InjectedEvent keyboard(std::uint16_t scan, std::uint32_t flags) {
        return {Kind::keyboard, 0, 0, 0, scan, flags};
    }
    friend bool operator==(const InjectedEvent&, const InjectedEvent&) = default;
};

struct SendOutcome {
    std::size_t inserted = 0;   // events the system took, from the first
    std::uint32_t error = 0;    // status number when fewer than given were taken
};

class InputBackend {
public:
    virtual ~InputBackend() = default;

    // Injects the events in order as one call. `text` marks a batch of
    // UTF-16 text units (kUnicode down/up pairs).
    virtual SendOutcome send(std::span<const InjectedEvent> events, bool text) = 0;

    // 0 when input may be injected into the user's session; else the status
    // number that says why not.
    virtual std::uint32_t input_desktop_error() = 0;

    // Whether a local key or mouse button is down, by Windows virtual-key
    // number (0xA0..0xA5 shift/ctrl/alt, 0x5B/0x5C Windows, 0x01/0x02/0x04 buttons).
    virtual bool local_key_down(std::uint32_t virtual_key) = 0;

    // Everything held was released: drop state that only lives until then.
    virtual void reset() {}

    // A heartbeat of the viewer that holds control: the remote user is at
    // the session, so the display's idle timer starts again, as their input
    // would start it. A screen saver already on stays on.
    virtual void keep_awake() {}
};

}  // namespace remote::input
