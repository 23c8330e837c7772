#pragma once
// The host's cursor drawn over the remote video: "cursor" is read every
// 16 ms (never two reads at once) and the arrow, a child widget holding its
// painted path, is moved to the sampled place. An error answer hides the
// arrow and shows "커서 표시 오류" until a read succeeds.

#include <memory>
#include <optional>

#include <QPointF>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/task.hpp"
#include "app/viewer/viewer_services.hpp"

class QLabel;

namespace app {

inline constexpr Clock::Duration kCursorPollPeriod{16};
inline constexpr char kCursorErrorText[] = "커서 표시 오류";

// The arrow: 20 x 26 logical pixels, painted once, only ever moved.
class CursorArrow : public QWidget {
public:
    explicit CursorArrow(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Fills the video box; ignores pointer events.
class RemoteCursor : public QWidget {
public:
    RemoteCursor(const ViewerServices& services, QWidget* parent = nullptr);
    ~RemoteCursor() override;

    // Fractions of the box, or none while hidden.
    const std::optional<QPointF>& position() const noexcept { return position_; }
    const std::optional<QString>& error() const noexcept { return error_; }
    bool readInFlight() const noexcept { return inFlight_; }
    CursorArrow* arrow() const noexcept { return arrow_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void read();
    Task<void> readStep();
    void place();

    ChannelClient lan_;
    CursorArrow* arrow_;
    QLabel* errorLabel_;
    std::optional<QPointF> position_;
    std::optional<QString> error_;
    bool inFlight_ = false;
    std::unique_ptr<Timer> timer_;
    // Destroyed first: a reply after the view is gone resumes nothing.
    TaskScope scope_;
};

}  // namespace app
