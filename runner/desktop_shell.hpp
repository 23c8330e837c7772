#pragma once
// The desktop services the app reaches through the channel "zerav.desktop":
// the runner's version, quitting, the two file dialogs and the notification
// area icon to which the main window hides instead of closing. The shell
// tells the app "visibility" false when the window hid to the tray and true
// when it came back.
//
// Without a notification area (TrayWatcher reports none) hide_to_tray
// returns false; when the tray vanishes while the window is hidden, the
// window is shown again.

#include <QDateTime>
#include <QFileIconProvider>
#include <QIdentityProxyModel>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "runner/release_info.hpp"
#include "toolkit/method_channel.hpp"

class QFileDialog;
class QIcon;
class QMenu;
class QSocketNotifier;
class QSystemTrayIcon;
class QWidget;

namespace runner {

class TrayWatcher;

// The type column of the file dialogs in Korean: "폴더", "PNG 파일", "파일"
// (Qt's own Korean translations lack these words and leave "Folder").
class KoreanFileTypes final : public QFileIconProvider {
public:
    QString type(const QFileInfo& info) const override;
};

// The size and date columns of the file dialogs written the Korean way,
// as the desktop's own file windows write them: sizes in whole kilobytes
// rounded up ("2KB", "1,234KB"; a folder has none), dates as
// "2026-12-16 오후 9:17", never Qt's "1.01 KiB" or "16 Dec". Sorting stays
// the file system model's own.
class KoreanFileColumns final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override;

    static QString size_text(qint64 bytes);
    static QString date_text(const QDateTime& time);
};

class DesktopShell final : public QObject {
public:
    DesktopShell(toolkit::BinaryMessenger& messenger, QWidget* main_window, std::function<void()> quit);
    ~DesktopShell() override;
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // False only when there is no notification area to hide to.
    bool hide_to_tray();
    // The window's close button: hides to the tray and, the first time in
    // this run, says so in a message at the icon. Closed while a session
    // runs (`in_session`), the message says instead that the connection goes
    // on and how to end it, the first time that happens.
    bool close_to_tray(bool in_session = false);
    void show_from_tray();

    bool tray_present() const;

    // The key releases must be signed with (the build's by default), and
    // where the program is installed (tests).
    void set_release_key(std::optional<remote::identity::PublicKey> key) { release_key_ = key; }
    void set_install_options(InstallOptions options) { install_options_ = std::move(options); }
    // The start options an update restarts the program with.
    void set_restart_options(std::vector<std::string> options) {
        install_options_.restart_options = std::move(options);
    }
    // How long the program stays after the installer started, before it
    // quits (tests shorten it); it also waits, at most ten seconds more,
    // until the update's notice (update_notice.hpp), which says the same
    // until the new copy is up, shows or has failed to start.
    void set_restart_notice_hold(std::chrono::milliseconds hold) { restart_notice_hold_ = hold; }
    QSystemTrayIcon* tray_icon() const { return icon_.get(); }
    QMenu* tray_menu() const { return menu_.get(); }

private:
    struct PendingDialog {
        QPointer<QFileDialog> dialog;
        toolkit::MethodResult result;
    };

    void handle(const toolkit::MethodCall& call, toolkit::MethodResult result);
    void open_dialog(bool save, toolkit::MethodResult result);
    void quit_after_reply();
    // The installer runs: the notice starts, and the program quits once the
    // hold is over and the notice shows.
    void quit_for_update(const std::string& profile);
    void quit_when_noticed();

    KoreanFileTypes file_types_;  // first: the dialogs that use it go before it
    QPointer<QWidget> window_;
    std::function<void()> quit_;
    toolkit::MethodChannel channel_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<TrayWatcher> tray_;
    std::optional<remote::identity::PublicKey> release_key_ = built_in_release_key();
    InstallOptions install_options_;
    std::chrono::milliseconds restart_notice_hold_{2000};
    bool icon_added_ = false;
    bool hidden_ = false;
    bool told_closed_ = false;
    bool told_closed_in_session_ = false;
    bool update_hold_over_ = false;
    bool update_noticed_ = false;
    bool update_quit_ = false;
    QPointer<QWidget> notice_window_;  // the closed-to-tray message while shown
    std::unique_ptr<QSocketNotifier> notice_;
    int notice_fd_ = -1;
    std::vector<std::shared_ptr<PendingDialog>> dialogs_;
};

// The message at the tray icon the first time the window's close button
// hid the window there.
inline constexpr char kClosedToTrayTitle[] = "ZERAV";
inline constexpr char kClosedToTrayText[] =
    "창을 닫아도 트레이에서 연결 요청을 기다립니다. 끝내려면 트레이 아이콘 메뉴에서 종료를 선택하세요.";
// The same message when the window was closed during a session.
inline constexpr char kClosedInSessionText[] =
    "창을 닫아도 연결은 계속됩니다. 연결을 끝내려면 트레이 아이콘 메뉴에서 ZERAV 열기를 선택한 뒤 연결 종료를 "
    "누르세요.";

// The program's icon, drawn from the SVG built into the program.
QIcon program_icon();

}  // namespace runner
