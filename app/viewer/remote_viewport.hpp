#pragma once
// The view of the remote screen inside the viewer screen: the runner's
// texture centred with the remote aspect ratio on black, the rectangle it is
// drawn in reported in physical pixels of the engine view (so the runner can
// map the viewer's input onto the remote image), a tap on the video, the
// touchpad's native pan gestures, and over the video the remote cursor and
// the performance badge.

#include <cstdint>
#include <functional>
#include <optional>

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "app/viewer/performance_overlay.hpp"
#include "app/viewer/viewer_services.hpp"
#include "toolkit/encodable_value.hpp"

class QLabel;

namespace toolkit {
class TextureView;
}

namespace app {

class RemoteCursor;

inline constexpr char kViewportPlaceholderText[] = "승인된 연결의 화면만 여기에 표시됩니다.";

struct RemoteViewportGeometry {
    // Physical pixels in the engine view: left, top, right, bottom.
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    bool visible = false;

    bool operator==(const RemoteViewportGeometry&) const = default;
    std::size_t hash() const noexcept;
    // {"left", "top", "width", "height", "visible"}, the numbers as doubles.
    toolkit::EncodableMap toMessage() const;
};

// What the viewer screen gives the viewport on every display.
struct RemoteViewportConfig {
    std::optional<std::int64_t> texture;
    double videoWidth = 0;
    double videoHeight = 0;
    std::function<void(const RemoteViewportGeometry&)> viewportChanged;
    // Empty while input is not armed.
    std::function<void(QPointF delta)> trackpad;
    // Empty while a tap may not arm input.
    std::function<void()> tap;
    bool smooth = true;
    bool upscale = false;
    bool showCursor = false;
    bool showPerformance = false;
    PerformanceValues performance;
};

// The box the video is drawn in: takes taps and pan gestures.
class RemoteVideoBox : public QWidget {
public:
    explicit RemoteVideoBox(QWidget* parent = nullptr);
    std::function<void()> tap;
    std::function<void(QPointF)> trackpad;

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPointF> pressed_;
    bool dragged_ = false;
};

class RemoteViewport : public QWidget {
public:
    // `measuringArea` is the area (outside this view) within which the video
    // must lie to count as visible.
    RemoteViewport(const ViewerServices& services, QWidget* measuringArea, QWidget* parent = nullptr);
    ~RemoteViewport() override;

    void configure(RemoteViewportConfig config);

    RemoteVideoBox* box() const noexcept { return box_; }
    toolkit::TextureView* video() const noexcept { return video_; }
    RemoteCursor* cursor() const noexcept { return cursor_; }
    PerformanceOverlayBadge* badge() const noexcept { return badge_; }
    const std::optional<RemoteViewportGeometry>& lastGeometry() const noexcept { return last_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void layoutBox();
    void scheduleMeasurement();
    void measure();
    void layoutChanging();
    void emitGeometry(const RemoteViewportGeometry& geometry);
    void watchWindow();
    QWidget* engineView() const;

    ViewerServices services_;
    QPointer<QWidget> area_;
    RemoteViewportConfig config_;
    QLabel* placeholder_;
    RemoteVideoBox* box_;
    toolkit::TextureView* video_ = nullptr;
    RemoteCursor* cursor_ = nullptr;
    PerformanceOverlayBadge* badge_ = nullptr;
    bool measurementScheduled_ = false;
    std::optional<RemoteViewportGeometry> last_;
    QPointer<QWidget> watchedWindow_;
    QMetaObject::Connection screenConnection_;
    qreal ratio_ = 0;
};

}  // namespace app
