#pragma once
// The viewer toolbar's sound button with its volume panel in a hover menu.
// The button mutes and unmutes the remote sound ("audioEnabled"); the panel's
// slider sets the peer's volume at the end of a drag
// (LanController::changeAudioVolume, which also stores it for the peer's
// device). The quality group makes one per session request, so each request
// starts with a fresh state.

#include <optional>

#include <QString>
#include <QWidget>

#include "app/core/clock.hpp"
#include "app/core/task.hpp"

class QLabel;
class QSlider;
class QToolButton;

namespace app {

class LanController;
class ViewerToolbarMenu;

class AudioControls : public QWidget {
public:
    static constexpr int kPanelWidth = 240;

    // The controller and the clock must outlive the controls.
    AudioControls(LanController& controller, Clock& clock, QWidget* parent = nullptr);
    ~AudioControls() override;

    // Follows the controller's status; every notification calls it.
    void refresh();

    ViewerToolbarMenu* menu() const noexcept { return menu_; }
    QToolButton* button() const noexcept { return button_; }
    QSlider* slider() const noexcept { return slider_; }
    const std::optional<double>& draggedVolume() const noexcept { return dragged_; }

private:
    void moved(int value);
    void released();
    Task<void> finish(int percent);
    Task<void> toggleMute();

    LanController& controller_;
    QToolButton* button_ = nullptr;
    ViewerToolbarMenu* menu_;
    QLabel* value_;
    QSlider* slider_;
    QLabel* notGranted_;
    std::optional<double> dragged_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

// The sound button's tooltip.
QString soundTooltip(bool granted, bool muted, const QString& error);

}  // namespace app
