#pragma once
// The local preview screen, the only screen of the preview app. It runs the
// runner's local media pipeline on this PC through "remote.local_media"
// ("start", "status" every 500 ms, "stop", "close"), shows the decoded
// picture with its counters and diagnostics, and measures the app's own
// frame build and raster times, whose 95th percentiles go to the runner with
// "stop" for its preview report.
//
// Started by hand it offers start, stop and the choice of resolution,
// backend and test picture. With a backend in the launch options (automatic
// mode) it runs the options' cycles by itself, each start, wait and stop
// with its own report, and then closes the program, after a failure as well.
// A cycle's measured seconds begin once the runner's status shows decoded
// frames (or the run ended), not at the start: on a loaded PC the pipeline
// may take longer than the whole cycle to run its first frame.
//
// Every caller of the stop waits for the same stop: at most one "start", one
// "status" and one "stop" run at a time, and no poll once a stop began.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/task.hpp"
#include "app/session/lan_options.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"
#include "toolkit/engine.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace toolkit {
class TextureView;
}

namespace app {

inline constexpr const char* kLocalMediaChannel = contract::local_media::kChannel;
inline constexpr Clock::Duration kPreviewStatusPeriod{500};
// How long an automatic cycle waits at most for the first decoded frame
// before its measured time begins anyway.
inline constexpr Clock::Duration kPreviewFlowLimit{30000};

// The 95th percentile of frame times in ms: the element at position
// ceil(95 n / 100) (from 1) of the sorted samples; 0.0 for none.
double previewPercentile95(std::vector<double> samples);

class LocalPreview : public QWidget {
public:
    // The messenger, the clock and the host (when given) must outlive the
    // screen. Without a host there is no picture and no frame timing.
    LocalPreview(toolkit::BinaryMessenger& messenger, Clock& clock, toolkit::AppHost* host, LaunchOptions options,
                 std::optional<std::string> startupError, QWidget* parent = nullptr);
    // Stops the status timer and the frame timings; sends nothing.
    ~LocalPreview() override;

    // A batch of the toolkit's frame timings (the host delivers them here).
    void recordTimings(std::span<const toolkit::FrameTiming> frames);

    // State, for tests.
    bool automatic() const noexcept { return options_.backend.has_value(); }
    bool running() const noexcept { return running_; }
    bool starting() const noexcept { return starting_; }
    bool refreshing() const noexcept { return refreshing_; }
    bool stopping() const noexcept { return stopping_ != nullptr; }
    bool closing() const noexcept { return closing_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    const std::optional<std::int64_t>& firstFrameTime() const noexcept { return firstFrame_; }
    const std::vector<double>& rasterTimes() const noexcept { return raster_; }
    const std::vector<double>& buildTimes() const noexcept { return build_; }
    const toolkit::EncodableMap& status() const noexcept { return status_; }
    std::int64_t cycle() const noexcept { return cycle_; }
    const std::string& backend() const noexcept { return backend_; }
    std::int64_t width() const noexcept { return width_; }
    bool fixture() const noexcept { return fixture_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingStop;

    Task<void> runAutomatic();
    Task<void> framesFlowing();
    void markFlowing();
    Task<void> start(std::string report);
    Task<void> refreshStatus();
    Task<void> stop();
    Task<void> stopStep(std::shared_ptr<PendingStop> pending);
    Task<void> stopOnce();
    Task<void> close();
    void afterNextFrame(std::function<void(std::int64_t frameTime)> then);
    void fail(const std::exception_ptr& failure);
    bool idle() const noexcept;
    QString stateText() const;
    void render();
    void layoutPicture();

    ChannelClient channel_;
    Clock& clock_;
    toolkit::AppHost* host_;
    LaunchOptions options_;

    std::string backend_;
    std::int64_t width_;
    bool fixture_;
    std::optional<std::string> error_;
    std::optional<std::int64_t> texture_;
    toolkit::EncodableMap status_;
    bool running_ = false;
    bool starting_ = false;
    bool refreshing_ = false;
    bool closing_ = false;
    bool startedOnce_ = false;
    std::int64_t cycle_ = 0;
    std::uint64_t runSerial_ = 0;
    std::optional<std::int64_t> firstFrame_;
    std::unique_ptr<Timer> statusTimer_;
    // Resolved by the first status with decoded frames, or by the stop.
    Completion<void>::Resolver flowing_;
    std::shared_ptr<PendingStop> stopping_;
    std::vector<double> raster_;
    std::vector<double> build_;
    int timingsId_ = 0;

    QLabel* state_;
    QScrollArea* body_;
    QPushButton* start_;
    QPushButton* stop_;
    std::vector<QPushButton*> widths_;
    std::vector<QPushButton*> backends_;
    QCheckBox* fixtureBox_;
    QLabel* cycleLabel_;
    QLabel* errorLabel_;
    QWidget* pictureArea_;
    QWidget* box_;
    toolkit::TextureView* view_ = nullptr;
    QLabel* placeholder_;
    QLabel* decoded_;
    QLabel* consumed_;
    QLabel* fps_;
    QPushButton* diagnosticsToggle_;
    QLabel* diagnostics_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

}  // namespace app
