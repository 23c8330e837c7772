#pragma once
// Puts a top-level window where it belongs once its window manager's frame
// is known: it asks the window manager for the frame's extents
// (_NET_REQUEST_FRAME_EXTENTS, answered before the window is even shown by
// window managers that support it) and, the first time the extents appear
// on the window (_NET_FRAME_EXTENTS), calls `place` with them. Later changes
// of the frame (fullscreen, a moved window) are left alone. Without a window
// manager that sets the extents nothing happens.
//
// Threads: the GUI thread; `place` runs there, from inside Qt's event
// delivery.

#include <QAbstractNativeEventFilter>
#include <QMargins>

#include <cstdint>
#include <functional>

class QWidget;
struct xcb_connection_t;

namespace runner {

class FrameFit final : public QAbstractNativeEventFilter {
public:
    using Place = std::function<void(const QMargins& frame)>;

    // `window` must have its native window already and outlive this object.
    FrameFit(QWidget& window, Place place);
    ~FrameFit() override;
    FrameFit(const FrameFit&) = delete;
    FrameFit& operator=(const FrameFit&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    // The extents on the window, when it has them.
    bool read_extents(QMargins& frame) const;
    void finish(const QMargins& frame);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t extents_atom_ = 0;
    Place place_;
    bool done_ = false;
};

}  // namespace runner
