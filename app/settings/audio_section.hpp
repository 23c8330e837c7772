#pragma once
// The settings section "오디오": the output device whose sound this PC
// shares and the one that plays the peer's sound, picked from the runner's
// list of outputs. A choice only changes the settings screen's edited copy;
// "변경 저장" sends and stores it with the other settings.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/task.hpp"

class QComboBox;
class QLabel;
class QPushButton;

namespace app {

inline constexpr char kAudioCaptureKey[] = "audioCaptureEndpoint";
inline constexpr char kAudioPlaybackKey[] = "audioPlaybackEndpoint";

class AudioSettings : public QWidget {
public:
    using Changed = std::function<void(const std::string& key, const std::string& id)>;

    // The messenger must outlive the editor.
    AudioSettings(toolkit::BinaryMessenger& messenger, Changed changed, QWidget* parent = nullptr);
    ~AudioSettings() override;

    // The edited copy's endpoint ids and whether the screen takes changes
    // (not while it saves).
    void show(const std::string& capture, const std::string& playback, bool enabled);
    void refreshDevices();
    bool loading() const noexcept { return loading_; }

private:
    struct Device {
        std::string id;
        std::string name;
    };
    struct Selector {
        std::string key;
        std::string current;
        QComboBox* box = nullptr;
        QStringList shown;  // the items as last filled: text and id of each
    };

    void fill(Selector& selector);
    void refresh();
    Task<void> devicesStep();

    ChannelClient lan_;
    Changed changed_;
    std::vector<Device> devices_;
    bool loading_ = false;
    bool enabled_ = true;
    std::optional<QString> error_;

    Selector capture_;
    Selector playback_;
    QPushButton* refresh_ = nullptr;
    QLabel* errorText_ = nullptr;

    // Destroyed first: no step outlives the editor's members.
    TaskScope scope_;
};

}  // namespace app
