#pragma once
// The home screen: this PC's code with its copy button and status dot, the
// connect field, the error row with the retry of the runner's
// initialization, the host panel of a running host session, and the recent
// devices as a list or a grid. The root page refreshes it on every
// notification of the controller; it updates its widgets in place (the code
// field keeps its text, caret and input-method composition) and recreates a
// tile only when its device or the view mode changes.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/core/fixed_settings.hpp"
#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/task.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QScrollArea;
class QStackedWidget;

namespace app {

class LanController;
class DeviceTile;
class BoundedTextField;
class OverlayDialog;
class SettingsPage;
class UpdateButton;

inline constexpr char kRefusedCodeText[] = "상대 PC의 숫자 코드 9자리를 입력하세요.";
inline constexpr char kCopiedCodeText[] = "내 접속 코드를 복사했습니다.";
// The host's card once control was taken back here and the session gave no
// reason of its own.
inline constexpr char kControlTakenBackText[] = "제어를 중단했습니다.";

// The rename dialog: the current alias in a field of at most 64 code
// points (the display code as hint). "저장" or Enter closes it with the
// text, "취소", Escape or a click outside with none.
class RenameDialog {
public:
    using Done = std::function<void(std::optional<QString> alias)>;
    // The dialog belongs to `root`; `done` runs once when it closes with a
    // result (never after the dialog was dismissed without one).
    static OverlayDialog* open(QWidget* root, const QString& alias, const QString& hint, Done done);
};

class HomePage : public QWidget {
public:
    // The controller, the clock and the messenger must outlive the page.
    // `checkForUpdate` is the app menu's "업데이트 확인".
    HomePage(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings,
             std::function<void()> checkForUpdate, QWidget* parent = nullptr);
    ~HomePage() override;

    // Takes the controller's current state into the widgets.
    void refresh();

    // The update button of the top bar (the page takes it); set once the
    // root page has an update controller.
    void setUpdateButton(UpdateButton* button);

    // The code field's text. The root page carries it over to the next home
    // screen it builds, so a code typed once outlives the viewer screen.
    QString typedCode() const;
    void setTypedCode(const QString& text);

    // The settings tab: "설정" opens it (creating the settings page the
    // first time) and selects it; its close icon closes and deselects it;
    // "새 연결" only deselects it. The settings page, once made, lives as
    // long as this page.
    void openSettings();
    void closeSettings();
    void selectHome();
    bool settingsOpen() const noexcept { return settingsOpen_; }
    bool settingsSelected() const noexcept { return settingsSelected_; }
    SettingsPage* settingsPage() const noexcept { return settingsPage_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildTopBar(QVBoxLayout* layout);
    QWidget* buildContent();
    void refreshDevices();
    void connectTo(const QString& typed);
    void copyLocalCode();
    void deviceMenu(const QString& code, const QString& value);
    void rename(const QString& code);
    void openAppMenu();
    void about();
    void quit();
    Task<void> aboutStep();
    bool connectAllowed() const;
    void showTabs();

    LanController& controller_;
    Clock& clock_;
    AppSettings settings_;
    std::function<void()> checkForUpdate_;
    ChannelClient desktop_;
    toolkit::BinaryMessenger& messenger_;
    bool favoritesSelected_ = false;
    bool settingsOpen_ = false;
    bool settingsSelected_ = false;
    QString codeError_;
    // The request id of the hosted session in which control was last seen
    // granted.
    QString controlHeldIn_;

    QToolButton* appMenu_ = nullptr;
    QHBoxLayout* topRow_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* serverButton_ = nullptr;
    bool serverOnlineIcon_ = false;
    QPointer<UpdateButton> updateButton_;
    QPushButton* newTab_ = nullptr;
    QWidget* settingsTab_ = nullptr;
    QPushButton* settingsTabButton_ = nullptr;
    QStackedWidget* layers_ = nullptr;
    SettingsPage* settingsPage_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* localCode_ = nullptr;
    QToolButton* copyButton_ = nullptr;
    QLabel* statusDot_ = nullptr;
    QWidget* signInRow_ = nullptr;
    QLineEdit* targetCode_ = nullptr;
    QPushButton* connectButton_ = nullptr;
    QLabel* codeErrorLabel_ = nullptr;
    QLabel* sessionEnd_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* lanError_ = nullptr;
    // "오류 보고" beside the error, for a failure only.
    QPushButton* reportButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QLabel* wallpaperError_ = nullptr;
    QWidget* hostPanel_ = nullptr;
    QLabel* hostTitle_ = nullptr;
    QLabel* hostControl_ = nullptr;
    QLabel* hostControlEnded_ = nullptr;
    QLabel* hostHotkey_ = nullptr;
    QPushButton* revokeButton_ = nullptr;
    QPushButton* stopButton_ = nullptr;
    QPushButton* recentTab_ = nullptr;
    QPushButton* favoritesTab_ = nullptr;
    QToolButton* gridButton_ = nullptr;
    QToolButton* listButton_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QWidget* devices_ = nullptr;  // "deviceList" or "deviceGrid"
    bool devicesListMode_ = false;
    std::map<QString, QPointer<DeviceTile>> tiles_;

    // Destroyed first: no step outlives the page's members.
    TaskScope scope_;
};

}  // namespace app
