#pragma once
// This PC's device image (the picture peers see in their device lists): a
// preview, "이미지 선택" to store a chosen picture and "배경화면으로 복원" to
// return to the desktop wallpaper. Each change is stored by the runner at
// once.

#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QString>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/task.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace app {

class DeviceImageSettings : public QWidget {
public:
    // The messenger must outlive the editor.
    explicit DeviceImageSettings(toolkit::BinaryMessenger& messenger, QWidget* parent = nullptr);
    ~DeviceImageSettings() override;

    // Runs "deviceImage", "setDeviceImage" (after the file dialog) or
    // "clearDeviceImage".
    void change(std::string method);

    bool busy() const noexcept { return busy_; }
    bool custom() const noexcept { return custom_; }
    // The decoded preview; null when there are no bytes or they do not decode.
    const QImage& preview() const noexcept { return preview_; }

private:
    void refresh();
    Task<void> changeStep(std::string method);

    ChannelClient lan_;
    ChannelClient desktop_;
    std::optional<std::vector<std::uint8_t>> bytes_;
    QImage preview_;
    bool custom_ = false;
    bool busy_ = false;
    std::optional<QString> error_;

    QLabel* image_ = nullptr;
    QLabel* source_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* reset_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* errorText_ = nullptr;

    // Destroyed first: no step outlives the editor's members.
    TaskScope scope_;
};

}  // namespace app
