#pragma once
// Tells input that this process injected apart from the user's own.
//
// On X the injected events are known by their XInput2 source device: input
// from our named uinput device is always ours; input from an XTEST device is
// ours while a HostInput of this process is armed and for a second after
// (see remote/input/host_input.hpp). Qt hands its input events to the widgets
// after the native filter has already seen later X events, so each X input
// event is remembered by its time, kind and button or keycode together with
// its verdict, and a Qt event is looked up by the same values.
//
// Mouse and wheel events reach Qt as XI2 device events that carry the source
// device. Keys reach Qt as core events without one: the raw XI2 key event of
// the same time and keycode, selected on the root window, arrives just before
// and gives it. Autorepeated presses have no raw event; they take the source
// that holds the key down (raw press to raw release).
//
// Under a platform other than xcb (offscreen) the detector is inert: nothing
// counts as injected.

#include <QAbstractNativeEventFilter>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

class QInputEvent;
struct xcb_connection_t;

namespace runner {

class InjectedInputDetector final : public QAbstractNativeEventFilter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Installs itself on the running QGuiApplication. The clock decides the
    // XTEST grace period (steady clock when empty).
    explicit InjectedInputDetector(Clock clock = {});
    ~InjectedInputDetector() override;
    InjectedInputDetector(const InjectedInputDetector&) = delete;
    InjectedInputDetector& operator=(const InjectedInputDetector&) = delete;

    // The detector of this process while one exists, else null.
    static InjectedInputDetector* instance();

    // Whether a mouse, wheel or key event came from our own injection. Other
    // events, and events the detector never saw, are not injected.
    bool is_injected(const QInputEvent& event) const;

    // Whether the detector watches an X display at all.
    bool active() const { return connection_ != nullptr; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    enum class Kind : std::uint8_t { none, button_press, button_release, motion, key_press, key_release };
    struct Record {
        std::uint32_t time = 0;
        Kind kind = Kind::none;
        std::uint32_t detail = 0;
        bool ours = false;
    };

    void refresh_devices();
    bool device_is_ours(std::uint16_t source) const;
    void remember(std::uint32_t time, Kind kind, std::uint32_t detail, bool ours);
    const Record* find(std::uint32_t time, Kind kind, std::uint32_t detail) const;

    Clock clock_;
    xcb_connection_t* connection_ = nullptr;
    std::uint8_t xinput_opcode_ = 0;
    std::uint32_t xtest_property_ = 0;
    std::unordered_set<std::uint16_t> named_devices_;  // our uinput device(s): always ours
    std::unordered_set<std::uint16_t> xtest_devices_;  // shared XTEST devices
    std::unordered_map<std::uint32_t, bool> held_keys_;  // keycode -> held by an injected source
    // Raw key events waiting for their core event: (time, kind, keycode).
    std::array<Record, 64> raw_{};
    std::size_t raw_next_ = 0;
    std::array<Record, 512> records_{};
    std::size_t next_ = 0;
};

}  // namespace runner
