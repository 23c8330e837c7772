#include "runner/desktop_shell.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "runner/approval_widgets.hpp"
#include "runner/program_icon_svg.hpp"
#include "runner/tray_watcher.hpp"
#include "runner/update_notice.hpp"
#include "toolkit/channel_contract.hpp"

namespace runner {

namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr char kTooltip[] = "ZERAV · 연결 요청 대기";

// The window Qt shows the tray icon in (the tray reparents it into itself).
QWidget* tray_icon_window() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->inherits("QSystemTrayIconSys") && top->isVisible()) return top;
    return nullptr;
}

// Where the tray icon is on the screen, once the tray has taken it in: the
// icon's window is then shown inside one of the tray's. Before that (the tray
// answers the icon's request to dock in its own time) its place is not known
// yet. Qt's own answer would not do: it comes from its idea of the icon's
// window, which reads as the screen's corner once the tray reparented it; the
// X server knows where it really is.
std::optional<QRect> docked_icon_place(const QSystemTrayIcon& icon) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    if (c == nullptr) {
        const QRect told = icon.geometry();
        return told.isValid() ? std::optional<QRect>(told) : std::nullopt;
    }
    QWidget* top = tray_icon_window();
    if (top == nullptr) return std::nullopt;
    const auto window = static_cast<xcb_window_t>(top->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto attributes_cookie = xcb_get_window_attributes(c, window);
    const auto tree_cookie = xcb_query_tree(c, window);
    const auto at_cookie = xcb_translate_coordinates(c, window, root, 0, 0);
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(c, attributes_cookie, nullptr);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, tree_cookie, nullptr);
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(c, at_cookie, nullptr);
    std::optional<QRect> place;
    if (attributes != nullptr && tree != nullptr && at != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        tree->parent != root)
        place = QRect(at->dst_x, at->dst_y, top->width(), top->height());
    std::free(attributes);
    std::free(tree);
    std::free(at);
    return place;
}

// A message at the tray icon in the program's dark look (Qt's own balloon
// is light yellow and cannot be restyled): the title over the text, shown
// by the icon for 10 s or until clicked.
//
// It shows once the icon's place is known: the first time the icon shows,
// the tray takes it in only a moment later, and a message placed before
// would stand where the icon's window was before the tray took it (the
// screen's top left). Meanwhile it watches the icon's window; a tray that
// never shows the icon gets the message at the screen's bottom right after
// a few seconds, moved to the icon should it still show.
class TrayNotice final : public QWidget {
public:
    TrayNotice(const QString& title, const QString& text, const QSystemTrayIcon& icon)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), icon_(&icon) {
        setObjectName(QStringLiteral("trayNotice"));
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral(
            "QWidget#trayNotice { background: #292929; border: 1px solid #393939; border-radius: 5px; }"
            "QLabel { color: white; background: transparent; font-family: \"Noto Sans CJK KR\"; font-size: 13px; }"
            "QLabel#trayNoticeTitle { font-size: 14px; font-weight: 600; }"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(14, 10, 14, 12);
        column->setSpacing(4);
        auto* heading = new QLabel(title);
        heading->setObjectName(QStringLiteral("trayNoticeTitle"));
        column->addWidget(heading);
        auto* body = new QLabel(text);
        body->setObjectName(QStringLiteral("trayNoticeText"));
        body->setWordWrap(true);
        column->addWidget(body);
        // As high as the wrapped text needs at this width, in the style
        // sheet's fonts (adjustSize would measure it at the text's natural
        // width and cut a third line).
        ensurePolished();
        setFixedWidth(360);
        resize(360, std::max(sizeHint().height(), heightForWidth(360)));
    }
    ~TrayNotice() override { watch(nullptr); }

    // Shows the message by the icon now, or as soon as the icon's place is
    // known.
    void show_by_icon() {
        QTimer::singleShot(kUnplacedWait, this, [this] {
            if (!isVisible()) show_at(std::nullopt);
        });
        follow_icon();
    }

protected:
    void mousePressEvent(QMouseEvent*) override { close(); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Expose:
        case QEvent::Paint: follow_icon(); break;
        default: break;
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    static constexpr std::chrono::seconds kUnplacedWait{5};

    // The icon's window changed (shown, moved, drawn): the message goes to
    // the icon once its place is known.
    void follow_icon() {
        QWidget* window = tray_icon_window();
        if (window != icon_window_) watch(window);
        const std::optional<QRect> place = icon_ != nullptr ? docked_icon_place(*icon_) : std::nullopt;
        if (place) show_at(place);
    }

    void watch(QWidget* window) {
        if (icon_window_ != nullptr) {
            icon_window_->removeEventFilter(this);
            if (icon_window_->windowHandle() != nullptr) icon_window_->windowHandle()->removeEventFilter(this);
        }
        icon_window_ = window;
        if (window != nullptr) {
            window->installEventFilter(this);
            // Expose reaches the window, not the widget.
            if (window->windowHandle() != nullptr) window->windowHandle()->installEventFilter(this);
        }
    }

    // Beside the icon, on the side of the screen where there is room; at the
    // screen's bottom right when the icon's place is not known.
    void show_at(const std::optional<QRect>& icon) {
        QScreen* screen = icon ? QGuiApplication::screenAt(icon->center()) : nullptr;
        if (screen == nullptr) screen = QGuiApplication::primaryScreen();
        const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
        const QRect anchor = icon ? *icon : QRect(area.right() - 24, area.bottom() - 24, 24, 24);
        const int y = anchor.center().y() > area.center().y() ? anchor.top() - height() - 6 : anchor.bottom() + 6;
        const int x = std::clamp(anchor.center().x() - width() / 2, area.left() + 6, area.right() - width() - 6);
        move(x, std::clamp(y, area.top() + 6, area.bottom() - height() - 6));
        if (isVisible()) return;
        show();
        QTimer::singleShot(std::chrono::seconds(10), this, [this] { close(); });
    }

    QPointer<const QSystemTrayIcon> icon_;
    QPointer<QWidget> icon_window_;
};

}  // namespace

QString KoreanFileTypes::type(const QFileInfo& info) const {
    if (info.isRoot()) return QStringLiteral("드라이브");
    if (info.isDir()) return QStringLiteral("폴더");
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? QStringLiteral("파일") : suffix.toUpper() + QStringLiteral(" 파일");
}

QString KoreanFileColumns::size_text(qint64 bytes) {
    const qint64 kilobytes = bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1;
    return QLocale(QLocale::Korean, QLocale::SouthKorea).toString(kilobytes) + QStringLiteral("KB");
}

QString KoreanFileColumns::date_text(const QDateTime& time) {
    if (!time.isValid()) return {};
    const QDateTime local = time.toLocalTime();
    const int hour = local.time().hour();
    const int twelve = hour % 12 == 0 ? 12 : hour % 12;
    return local.date().toString(QStringLiteral("yyyy-MM-dd")) +
           (hour < 12 ? QStringLiteral(" 오전 ") : QStringLiteral(" 오후 ")) + QString::number(twelve) +
           local.time().toString(QStringLiteral(":mm"));
}

QVariant KoreanFileColumns::data(const QModelIndex& index, int role) const {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || files == nullptr || (index.column() != 1 && index.column() != 3))
        return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    if (index.column() == 1) return files->isDir(source) ? QString() : size_text(files->size(source));
    return date_text(files->lastModified(source));
}

QIcon program_icon() {
    QPixmap pixmap;
    pixmap.loadFromData(reinterpret_cast<const uchar*>(kProgramIconSvg), sizeof kProgramIconSvg - 1, "SVG");
    return QIcon(pixmap);
}

DesktopShell::DesktopShell(toolkit::BinaryMessenger& messenger, QWidget* main_window, std::function<void()> quit)
    : window_(main_window), quit_(std::move(quit)), channel_(messenger, contract::desktop::kChannel) {
    menu_ = std::make_unique<QMenu>();
    // Dark like the program's other windows and menus, not the desktop's default.
    approval_ui::style_menu(menu_.get());
    approval_ui::style_tooltips();
    QObject::connect(menu_->addAction("ZERAV 열기"), &QAction::triggered, this, [this] { show_from_tray(); });
    QObject::connect(menu_->addAction("종료"), &QAction::triggered, this, [this] { quit_(); });
    icon_ = std::make_unique<QSystemTrayIcon>(program_icon());
    icon_->setToolTip(kTooltip);
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) show_from_tray();
    });
    tray_ = std::make_unique<TrayWatcher>([this](bool present) {
        // The tray went away while the window hides in it: bring the window back.
        if (!present && hidden_) show_from_tray();
    });
    channel_.set_method_call_handler(
        [this](const toolkit::MethodCall& call, toolkit::MethodResult result) { handle(call, std::move(result)); });
}

DesktopShell::~DesktopShell() {
    channel_.set_method_call_handler({});
    // A dialog still open answers null: the program is quitting.
    for (const auto& pending : dialogs_) {
        if (!pending->result.answered()) pending->result.success();
        if (pending->dialog != nullptr) {
            pending->dialog->disconnect();
            delete pending->dialog;
        }
    }
    if (icon_added_) icon_->hide();
    delete notice_window_.data();
    notice_.reset();
    if (notice_fd_ >= 0) ::close(notice_fd_);
}

bool DesktopShell::tray_present() const { return tray_->present(); }

bool DesktopShell::hide_to_tray() {
    if (!tray_->present()) return false;
    if (!icon_added_) {
        icon_->show();
        icon_added_ = true;
    }
    if (window_ != nullptr) window_->hide();
    hidden_ = true;
    channel_.invoke_method(contract::desktop::method::kVisibility, EncodableValue(false));
    return true;
}

bool DesktopShell::close_to_tray(bool in_session) {
    if (!hide_to_tray()) return false;
    bool& told = in_session ? told_closed_in_session_ : told_closed_;
    if (!told) {
        told = true;
        if (notice_window_ != nullptr) notice_window_->close();
        auto* notice = new TrayNotice(QString::fromUtf8(kClosedToTrayTitle),
                                      QString::fromUtf8(in_session ? kClosedInSessionText : kClosedToTrayText), *icon_);
        notice_window_ = notice;
        notice->show_by_icon();
    }
    return true;
}

void DesktopShell::show_from_tray() {
    hidden_ = false;
    // The message said where the window went; it is back.
    if (notice_window_ != nullptr) notice_window_->close();
    if (window_ != nullptr) {
        if (window_->isMinimized())
            window_->showNormal();
        else
            window_->show();
        window_->raise();
        window_->activateWindow();
    }
    channel_.invoke_method(contract::desktop::method::kVisibility, EncodableValue(true));
}

void DesktopShell::handle(const toolkit::MethodCall& call, toolkit::MethodResult result) {
    try {
        if (call.method == contract::desktop::method::kVersion) {
            bool packaged = false;
            try {
                packaged = package_managed_copy(install_options_);
            } catch (const std::exception&) {
                // Where the program lies is unknown: nothing to tell.
            }
            result.success(
                EncodableValue(EncodableMap{{contract::desktop::key::kVersion, EncodableValue(runner_version())},
                                            {contract::desktop::key::kBuild, EncodableValue(runner_build())},
                                            {contract::desktop::key::kPackageManaged, EncodableValue(packaged)}}));
        } else if (call.method == contract::desktop::method::kVerifyRelease) {
            refuse_package_managed_copy(install_options_);
            ReleaseInfo::from_map(call.arguments).verify(runner_build(), release_key_);
            result.success();
        } else if (call.method == contract::desktop::method::kInstallUpdate) {
            const ReleaseInfo release = ReleaseInfo::from_map(call.arguments);
            release.verify(runner_build(), release_key_);
            const auto& map = call.arguments.get<EncodableMap>();
            const std::string path = map.at(contract::desktop::key::kPath).get<std::string>();
            const std::string profile = map.at(contract::desktop::key::kProfile).get<std::string>();
            install_verified_update(release, path, runner_build(), profile, release_key_, install_options_);
            result.success();
            quit_for_update(profile);
        } else if (call.method == contract::desktop::method::kQuit) {
            result.success();
            quit_after_reply();
        } else if (call.method == contract::desktop::method::kChooseDeviceImage) {
            open_dialog(false, result);
        } else if (call.method == contract::desktop::method::kChooseHistoryExport) {
            open_dialog(true, result);
        } else {
            result.not_implemented();
        }
    } catch (const std::exception& e) {
        if (!result.answered()) result.error("desktop", std::string(e.what()));
    }
}

void DesktopShell::quit_for_update(const std::string& profile) {
    // The app says that the program restarts; the quit waits until that can
    // be read. The installer waits for this process to end and then starts
    // the new copy: meanwhile the notice, a process of its own, says it.
    const std::filesystem::path program =
        install_options_.program.empty() ? std::filesystem::path("/proc/self/exe") : install_options_.program;
    notice_fd_ = start_update_notice(program, profile);
    if (notice_fd_ < 0) {
        update_noticed_ = true;
    } else {
        notice_ = std::make_unique<QSocketNotifier>(notice_fd_, QSocketNotifier::Read);
        QObject::connect(notice_.get(), &QSocketNotifier::activated, this, [this] {
            notice_->setEnabled(false);
            update_noticed_ = true;
            quit_when_noticed();
        });
    }
    QTimer::singleShot(restart_notice_hold_, this, [this] {
        update_hold_over_ = true;
        quit_when_noticed();
    });
    QTimer::singleShot(restart_notice_hold_ + std::chrono::seconds(10), this, [this] {
        update_noticed_ = true;
        quit_when_noticed();
    });
}

void DesktopShell::quit_when_noticed() {
    if (!update_hold_over_ || !update_noticed_ || update_quit_) return;
    update_quit_ = true;
    quit_();
}

void DesktopShell::quit_after_reply() {
    // Queued behind the reply, so the app gets its answer before the quit.
    QMetaObject::invokeMethod(
        this, [this] { quit_(); }, Qt::QueuedConnection);
}

void DesktopShell::open_dialog(bool save, toolkit::MethodResult result) {
    auto* dialog = new QFileDialog(window_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setIconProvider(&file_types_);
    dialog->setProxyModel(new KoreanFileColumns(dialog));
    // The date column as wide as the longest date it writes, never elided.
    if (auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        const int date = list->fontMetrics().horizontalAdvance(
            KoreanFileColumns::date_text(QDateTime(QDate(2026, 12, 28), QTime(12, 58))));
        list->header()->resizeSection(3, std::max(list->header()->sectionSize(3), date + 24));
    }
    dialog->setWindowModality(Qt::WindowModal);
    if (save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setNameFilter("CSV 파일 (*.csv)");
        dialog->setDefaultSuffix("csv");
        dialog->selectFile("ZERAV-session-history.csv");
        dialog->setWindowTitle("ZERAV · 세션 기록 내보내기");
    } else {
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter("이미지 (PNG, JPEG, BMP) (*.png *.jpg *.jpeg *.bmp)");
        dialog->setWindowTitle("ZERAV · 내 기기 대표 이미지 선택");
    }
    auto pending = std::make_shared<PendingDialog>(PendingDialog{dialog, std::move(result)});
    dialogs_.push_back(pending);
    // Answered when the dialog finishes, without a nested event loop.
    QObject::connect(dialog, &QDialog::finished, this, [this, pending](int code) {
        if (!pending->result.answered()) {
            const QStringList files = pending->dialog != nullptr ? pending->dialog->selectedFiles() : QStringList();
            if (code == QDialog::Accepted && !files.isEmpty()) {
                pending->result.success(EncodableValue(files.front().toStdString()));
            } else {
                pending->result.success();
            }
        }
        std::erase(dialogs_, pending);
    });
    dialog->open();
}

}  // namespace runner
