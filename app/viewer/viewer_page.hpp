#pragma once
// The viewer screen, shown by the root page while a connect runs or a viewer
// session is under way: the status line with the toolbar (the quality and
// sound group, the system-action menu, display and clipboard menus, control
// request, pause and resume, the text composer, fullscreen, "연결 종료"), the text composer when open,
// the sent-text notice in place of the status line for a moment,
// and below them the device-password panel while the host is asked for consent, else the remote viewport.
//
// It arms remote input once per control generation (after the runner took a
// visible viewport report, never while the composer is open, only with the
// "autoInput" setting), applies the remembered display settings of the peer
// once per screen, remembers the ones the user changes, and reports the
// video rectangle. Leaving is not its decision: "연결 종료" sends "stop" and
// the root page shows the home screen once the status says the session
// ended.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/json_value.hpp"
#include "app/viewer/password_panel.hpp"
#include "app/viewer/remote_text_composer.hpp"
#include "app/viewer/remote_viewport.hpp"
#include "app/core/task.hpp"
#include "app/viewer/viewer_services.hpp"
#include "app/viewer/viewer_status_line.hpp"

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace app {

class DiagnosticReportButton;
class LanController;
class QualityControls;
class SystemActions;

// The status line's colour for a failure and for the notice of a copy not sent.
inline constexpr QRgb kViewerErrorColour = 0xFFFF9C9C;

class ViewerPage : public QWidget {
public:
    // How long the sent-text notice stays.
    static constexpr Clock::Duration kNoticeTime{5000};

    // The controller must outlive the page.
    ViewerPage(LanController& controller, ViewerServices services, QWidget* parent = nullptr);
    ~ViewerPage() override;

    // Every notification of the controller (the root page calls it): the
    // status steps, then the display.
    void refresh();

    // State, for tests.
    bool viewportVisible() const noexcept { return viewportVisible_; }
    const std::optional<std::int64_t>& composerGeneration() const noexcept { return composerGeneration_; }
    const std::optional<Json>& storedDisplay() const noexcept { return display_; }
    RemoteViewport* viewport() const noexcept { return viewport_; }
    PasswordPanel* passwordPanel() const noexcept { return password_; }
    RemoteTextComposer* composer() const noexcept { return composer_; }
    QualityControls* quality() const noexcept { return quality_; }
    SystemActions* systemActions() const noexcept { return systemActions_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The display, rebuilt from the controller's state.
    void render();
    // The status text in the toolbar, and whole over the video when cut.
    void showStatusLine(const ViewerStatusLine& line);
    // The status line, or the sent-text notice for its moment.
    ViewerStatusLine statusLine() const;
    void placeStatusWhole();
    Json display() const;
    void statusChanged();
    void scheduleInitialArm();
    void initialArmCheck();
    // `report`: a refusal is shown as an error (the user asked for it).
    Task<void> armInput(std::int64_t generation, bool report = true);
    Task<void> changeQuality(int preset, int fps);
    void rememberDisplay();
    Task<void> fullscreen(bool enabled);
    void displayChoice(const QString& value);
    void flipSetting(const char* key);
    void viewportChanged(const RemoteViewportGeometry& geometry);
    Task<void> viewportStep(RemoteViewportGeometry geometry, std::uint64_t serial);
    void trackpadScroll(std::int64_t generation, QPointF delta);
    Task<void> trackpadStep(std::int64_t generation, QPointF delta);
    Task<void> openTextComposer();
    Task<bool> sendText(std::int64_t generation, QString text);
    void closeComposer();
    Task<void> pause();
    void refreshMainArea();

    LanController& controller_;
    ViewerServices services_;
    ChannelClient lan_;

    QWidget* bar_;
    QLabel* peerCode_;
    QLabel* status_;
    // The whole status text over the top of the video while the toolbar
    // shows it cut.
    QLabel* statusWhole_;
    QualityControls* quality_;
    SystemActions* systemActions_;
    QToolButton* displayButton_;
    QMenu* displayMenu_;
    std::map<QString, QAction*> displayActions_;
    QToolButton* clipboardButton_;
    QMenu* clipboardMenu_;
    std::map<QString, QAction*> clipboardActions_;
    DiagnosticReportButton* reportButton_;
    QPushButton* requestControl_;
    QPushButton* armButton_;
    QPushButton* composerButton_;
    QToolButton* fullscreen_;
    QPushButton* stop_;
    QVBoxLayout* composerSlot_;
    QWidget* area_;
    QVBoxLayout* areaLayout_;
    QPointer<RemoteTextComposer> composer_;
    QPointer<RemoteViewport> viewport_;
    QPointer<PasswordPanel> password_;
    std::string passwordRequest_;

    std::set<std::int64_t> armedGenerations_;
    bool viewportVisible_ = false;
    std::uint64_t viewportSerial_ = 0;
    bool armCheckScheduled_ = false;
    bool fullscreenApplied_ = false;
    // The composer is open; the generation it sends under, no longer
    // granted once control ended (its draft stays until control is back).
    std::optional<std::int64_t> composerGeneration_;
    bool notice_shown_ = false;
    // The toolbar control that lost the keyboard focus when a command
    // disabled it, until it is enabled again.
    QPointer<QWidget> focusLent_;
    bool statusCut_ = false;
    std::unique_ptr<Timer> noticeTimer_;
    std::optional<Json> display_;
    std::string peerIdentity_;
    bool qualityApplied_ = false;
    std::optional<std::pair<int, int>> pendingQuality_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

}  // namespace app
