#pragma once
// The performance badge over the remote video: one line in a small dark box
// at the video's top-left, following the status on every display.

#include <optional>

#include <QLabel>
#include <QString>

namespace app {

struct PerformanceValues {
    std::optional<double> displayedFps;
    std::optional<double> receiveDisplayMs;
    std::optional<double> sourceFps;
    std::optional<double> targetFps;
    bool interpolating = false;

    bool operator==(const PerformanceValues&) const = default;
};

// "원본 60 FPS · 보간 포함 118 FPS · 목표 120 FPS  ·  수신 처리 4.2 ms"; both
// roundings take halves up.
QString performanceBadgeText(const PerformanceValues& values);

class PerformanceOverlayBadge : public QLabel {
public:
    explicit PerformanceOverlayBadge(QWidget* parent = nullptr);
    void setValues(const PerformanceValues& values);
};

}  // namespace app
