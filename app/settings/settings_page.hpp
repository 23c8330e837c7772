#pragma once
// The settings screen: ten sections picked from a side menu (a drop-down
// list below 760 logical pixels of width). Five sections edit a copy of the
// 19 app settings; a save bar reverts the copy or saves it through the
// controller ("configure", then the device library). The other sections hold
// editors that act at once. A section's content is made on its first visit
// and then kept, so its editor keeps typed text and selections while another
// section shows.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/core/clock.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/binary_messenger.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace app {

class LanController;
class AccessSection;
class AdminControlSettings;
class AudioSettings;
class DeviceImageSettings;
class SessionHistorySection;
class ProfilesSection;
class SwitchRow;

// The sections in menu order.
enum class Section {
    application,
    connection,
    access,
    profiles,
    administrator,
    display,
    audio,
    clipboard,
    history,
    devices
};

struct SectionInfo {
    Section section;
    const char* name;  // the key suffix: "settings-" + name
    const char* group;
    const char* title;
    const char* description;
    IconKind icon;
};

// The ten sections, in menu order.
const std::array<SectionInfo, 10>& settingsSections();
const SectionInfo& sectionInfo(Section section);

inline constexpr int kNarrowSettingsWidth = 760;
inline constexpr int kSettingsContentWidth = 1000;
inline constexpr char kSettingsSavedText[] = "설정을 저장했습니다.";
inline constexpr char kUnsavedSettingsText[] = "저장하지 않은 설정이 있습니다.";

// Two settings maps hold the same keys with equal values; numbers compare by
// value whatever their stored kind.
bool sameSettings(const Json& a, const Json& b);

class SettingsPage : public QWidget {
public:
    // The controller, the messenger and the clock must outlive the page.
    // `checkForUpdate` is the update-check action of the home screen.
    SettingsPage(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock,
                 std::function<void()> checkForUpdate, QWidget* parent = nullptr);
    ~SettingsPage() override;

    // Takes the controller's state into the widgets (the root page calls it
    // on every notification).
    void refresh();
    void select(Section section);

    Section current() const noexcept { return current_; }
    const std::set<Section>& visited() const noexcept { return visited_; }
    const Json& edited() const noexcept { return edited_; }
    bool dirty() const;
    bool saving() const noexcept { return saving_; }
    bool narrow() const noexcept { return narrow_; }
    AccessSection* accessDialog() const noexcept { return access_; }
    ProfilesSection* profilesDialog() const noexcept { return profiles_; }
    AdminControlSettings* adminControl() const noexcept { return admin_; }
    DeviceImageSettings* deviceImage() const noexcept { return deviceImage_; }

    void revert();
    void save();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildSection(Section section);
    QWidget* buildApplication();
    QWidget* buildConnection();
    void refreshServerCard();
    void refreshProtection();
    QWidget* buildDisplay();
    QWidget* buildClipboard();
    QWidget* buildDevices();
    QWidget* buildAudio();
    SwitchRow* switchRow(const char* key, const QString& title, const QString& description);
    QComboBox* choice(const QString& name, const std::vector<std::pair<QString, int>>& items, const char* key);
    void setValue(const char* key, Json value);
    void showValues();
    void updateLayout();
    Task<void> saveStep();

    LanController& controller_;
    toolkit::BinaryMessenger& messenger_;
    Clock& clock_;
    std::function<void()> checkForUpdate_;

    Json edited_;
    Section current_ = Section::application;
    std::set<Section> visited_;
    bool saving_ = false;
    std::optional<QString> saveError_;
    bool narrow_ = false;

    QWidget* sideMenu_ = nullptr;
    std::map<Section, QPushButton*> menuRows_;
    QWidget* narrowMenu_ = nullptr;
    QComboBox* menuList_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    std::map<Section, QWidget*> pages_;
    QWidget* serverCard_ = nullptr;
    QLabel* serverLabel_ = nullptr;
    QWidget* protectionCard_ = nullptr;
    QLabel* protectionText_ = nullptr;
    QWidget* saveBar_ = nullptr;
    QLabel* saveText_ = nullptr;
    QPushButton* revertButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;

    // The setting controls made so far, by setting key.
    std::map<std::string, SwitchRow*> switches_;
    QComboBox* width_ = nullptr;
    QComboBox* fps_ = nullptr;
    QComboBox* presentationFps_ = nullptr;
    AccessSection* access_ = nullptr;
    ProfilesSection* profiles_ = nullptr;
    AdminControlSettings* admin_ = nullptr;
    AudioSettings* audio_ = nullptr;
    DeviceImageSettings* deviceImage_ = nullptr;
    SessionHistorySection* history_ = nullptr;

    // Destroyed first: no step outlives the page's members.
    TaskScope scope_;
};

}  // namespace app
