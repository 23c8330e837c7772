#pragma once
// The emergency-stop hotkey Ctrl+Alt+Shift+F10 for the whole desktop: a
// passive key grab on the root window (also with Caps Lock and Num Lock on),
// made on Qt's own X connection and read through a native event filter.
// Every press fires, whatever window has the keyboard focus (one of this
// process, another program's or none): the grab reports the key's events on
// the root window only, and none reaches a window of this process. A held
// key fires once: autorepeated presses are ignored until the release.
// Under a platform other than xcb registration fails.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>
#include <vector>

struct xcb_connection_t;

namespace runner {

class GlobalHotkey final : public QObject, public QAbstractNativeEventFilter {
public:
    // The callback runs on the GUI thread, outside the event filter.
    explicit GlobalHotkey(std::function<void()> on_pressed, QObject* parent = nullptr);
    ~GlobalHotkey() override;
    GlobalHotkey(const GlobalHotkey&) = delete;
    GlobalHotkey& operator=(const GlobalHotkey&) = delete;

    // Grabs the combination; false when another client holds any of its
    // variants (nothing stays grabbed then: the server has let go of them
    // when this returns). True at once when registered.
    bool register_hotkey();
    // Lets go of the grab, done by the server when this returns; nothing
    // when not registered.
    void unregister();
    bool registered() const { return registered_; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    std::function<void()> on_pressed_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint8_t keycode_ = 0;
    std::uint16_t modifiers_ = 0;          // Ctrl, Alt, Shift
    std::vector<std::uint16_t> variants_;  // modifier sets that were grabbed
    bool registered_ = false;
    bool held_ = false;
    std::uint32_t last_release_time_ = 0;
    bool filter_installed_ = false;
};

}  // namespace runner
