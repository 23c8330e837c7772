#pragma once
// The permission-profile editor of the settings screen: the built-in and
// custom profiles side by side with the selected one's name and permission
// boxes. Every change goes through the controller, which stores it and
// hands the whole configuration to the runner ("configureProfiles"). Edits
// are not saved by themselves: selecting another profile drops them.

#include <map>
#include <string>

#include <QString>
#include <QWidget>

#include "app/core/clock.hpp"
#include "app/stores/permission_profiles.hpp"
#include "app/core/task.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace app {

class LanController;
class BoundedTextField;

inline constexpr char kUnavailablePermissionText[] = "전송 기능 준비 중 · 현재 허용되지 않음";

class ProfilesSection : public QWidget {
public:
    // The controller and the clock must outlive the editor.
    ProfilesSection(LanController& controller, Clock& clock, QWidget* parent = nullptr);
    ~ProfilesSection() override;

    // Takes the store's profiles into the widgets.
    void refresh();

    const std::string& selectedId() const noexcept { return selectedId_; }
    const PermissionSet& editedPermissions() const noexcept { return edited_; }
    bool busy() const noexcept { return busy_; }
    const QString& error() const noexcept { return error_; }

    void selectProfile(const std::string& id);

private:
    using Edit = std::function<Task<void>(PermissionProfiles& profiles)>;
    void loadEditState();
    void toggle(RemotePermission permission, bool on);
    void change(Edit edit, std::shared_ptr<std::string> created = {}, bool saving = false);
    // A saved "저장" says so like the other settings.
    Task<void> changeStep(Edit edit, std::shared_ptr<std::string> created, bool saving);
    void askNewProfile();
    void askDelete();
    bool selectedBuiltIn() const;
    void showList();

    LanController& controller_;
    Clock& clock_;
    std::string selectedId_;
    PermissionSet edited_;
    bool busy_ = false;
    QString error_;

    QWidget* list_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QString shownList_;
    QPushButton* addButton_ = nullptr;
    BoundedTextField* name_ = nullptr;
    std::map<RemotePermission, QCheckBox*> boxes_;
    QLabel* errorLabel_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* defaultButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;

    // Destroyed first: no step outlives the editor's members.
    TaskScope scope_;
};

}  // namespace app
