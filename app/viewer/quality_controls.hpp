#pragma once
// The first group of the viewer toolbar: the sound button (while the host
// offers sound), the quality button with its hover panel (monitor,
// resolution and frame-rate chips, adaptive quality, status lines), a ring
// while a quality change runs, and information marks for the interpolation
// and quality errors. Everything follows the controller's status and the
// app settings on every refresh; the group keeps no state of its own.
//
// A resolution chip asks for that preset at the current video rate; a
// frame-rate chip stores the display target ("presentationFps") first and,
// once stored, asks the host for the capture rate that target needs. Both go
// through the change callback, which sends "setQuality".

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/core/clock.hpp"
#include "app/core/task.hpp"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace app {

class AudioControls;
class Chip;
class LanController;
class ProgressRing;
class SwitchRow;
class ViewerToolbarMenu;

// The values the group derives from the status and the settings.
struct QualityState {
    int preset = 720;
    int videoRate = 30;
    int target = 30;
    int sourceMaximum = 60;
    int displayRate = 0;
    bool changeable = false;
    bool interpolation = false;
};
QualityState qualityState(const LanController& controller);

// Whether the frame-rate chip of `rate` may be chosen.
bool frameRateSelectable(const QualityState& state, int rate);

class QualityControls : public QWidget {
public:
    static constexpr int kPanelWidth = 300;
    static constexpr int kMonitorHeight = 128;

    using ChangeQuality = std::function<void(int preset, int fps)>;

    // The controller and the clock must outlive the group.
    QualityControls(LanController& controller, Clock& clock, ChangeQuality onChange, QWidget* parent = nullptr);
    ~QualityControls() override;

    // Every notification of the controller.
    void refresh();

    ViewerToolbarMenu* menu() const noexcept { return menu_; }
    // The sound controls while shown.
    AudioControls* audio() const noexcept;

private:
    void change(int preset, int fps);
    Task<void> changeTarget(int rate, QualityState state);
    Task<void> chooseMonitor(std::int64_t id);
    Task<void> setAdaptive(bool enabled);
    void rebuildMonitors();

    LanController& controller_;
    Clock& clock_;
    ChangeQuality change_;

    QPointer<AudioControls> audio_;
    std::string audioRequest_;
    QToolButton* button_ = nullptr;
    ViewerToolbarMenu* menu_;
    ProgressRing* pending_;
    QLabel* interpolationMark_;
    QLabel* qualityMark_;

    QWidget* monitorSection_;
    QScrollArea* monitorScroll_;
    QWidget* monitorChips_ = nullptr;
    std::string monitorSignature_;
    std::map<std::int64_t, Chip*> monitors_;
    QLabel* relayNote_;
    std::map<int, Chip*> presets_;
    std::map<int, Chip*> rates_;
    QLabel* rateLine_;
    QWidget* adaptiveSection_;
    SwitchRow* adaptive_;
    QLabel* adaptiveLine_;
    QLabel* adaptiveError_;
    QLabel* pendingLine_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

}  // namespace app
