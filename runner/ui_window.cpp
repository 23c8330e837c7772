#include "runner/ui_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "runner/dark_title_bar.hpp"
#include "runner/desktop_shell.hpp"
#include "runner/frame_fit.hpp"

namespace runner {

UiWindow::UiWindow(toolkit::Project project, Options options)
    : project_(std::move(project)), options_(std::move(options)) {
    setWindowTitle(options_.preview ? "ZERAV · 로컬 화면 미리보기" : "ZERAV");
    setWindowIcon(program_icon());
    setObjectName(QStringLiteral("mainWindow"));
    setMinimumSize(minimum_size());
    setGeometry(opening_geometry());
    setAttribute(Qt::WA_QuitOnClose, false);
}

UiWindow::~UiWindow() { destroy_contents(); }

QRect UiWindow::opening_geometry(const QMargins& frame) {
    const QSize wanted(1280, 900);
    const QSize around(frame.left() + frame.right(), frame.top() + frame.bottom());
    // The band at the top of the screen where the connected bar stands during
    // a host session: 16 px down, at most 90 px high (with its notice line).
    constexpr int kBelowBarBand = 16 + 90 + 10;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return QRect(QPoint(10, kBelowBarBand) + QPoint(frame.left(), frame.top()), wanted);
    // Never larger than the screen's free area, frame included; 10 px in
    // from its left and, where there is room, below the bar's band, so that
    // the bar covers none of the top row's buttons. A window as wide as the
    // screen has nothing under the bar but the empty middle of its top row.
    const QRect area = screen->availableGeometry();
    const QSize size = wanted.boundedTo(area.size() - around).expandedTo(QSize(1, 1));
    const QSize outer = size + around;
    return QRect(area.x() + std::min(10, area.width() - outer.width()) + frame.left(),
                 area.y() + std::min(kBelowBarBand, area.height() - outer.height()) + frame.top(), size.width(),
                 size.height());
}

QSize UiWindow::minimum_size(const QMargins& frame) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return kMinimumSize;
    const QSize around(frame.left() + frame.right(), frame.top() + frame.bottom());
    return kMinimumSize.boundedTo(screen->availableGeometry().size() - around).expandedTo(QSize(1, 1));
}

bool UiWindow::create() {
    try {
        engine_ = std::make_unique<toolkit::Engine>(project_);
        engine_->run();
        toolkit::PluginRegistrar& registrar =
            engine_->plugin_registrar(options_.preview ? "LocalMediaBridge" : "LanMediaBridge");
        QWidget* view = engine_->view();
        // The view sits in this window before the bridge sees it: the bridge's
        // input follows the view's window, which receives the keys.
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        if (options_.bridge) bridge_ = options_.bridge(registrar, this, view);
        view->setFocus();
        if (!options_.preview)
            shell_ = std::make_unique<DesktopShell>(engine_->messenger(), this, [this] { request_quit(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        destroy_contents();
        return false;
    }
    request_dark_title_bar(*this);
    // Once the window manager tells its frame, the whole window, frame
    // included, goes on the screen.
    frame_fit_ = std::make_unique<FrameFit>(*this, [this](const QMargins& frame) {
        if (destroyed_) return;
        setMinimumSize(minimum_size(frame));
        setGeometry(opening_geometry(frame));
    });
    engine_->add_next_frame_callback([this](std::int64_t) { on_first_frame(); });
    engine_->force_redraw();
    return true;
}

void UiWindow::on_first_frame() {
    if (destroyed_) return;
    if (options_.background && shell_ != nullptr && shell_->hide_to_tray()) {
        if (options_.on_first_frame) options_.on_first_frame();
        return;
    }
    show();
    if (!options_.on_first_frame) return;
    // Told once the window is on the screen (under a window manager, some
    // time after show()).
    if (windowHandle() == nullptr || windowHandle()->isExposed()) {
        options_.on_first_frame();
        return;
    }
    windowHandle()->installEventFilter(this);
    awaiting_exposure_ = true;
    // A window the window manager keeps off the screen (started minimised)
    // is not waited for long.
    QTimer::singleShot(std::chrono::seconds(3), this, [this] { exposed(); });
}

bool UiWindow::eventFilter(QObject* watched, QEvent* event) {
    if (awaiting_exposure_ && watched == windowHandle() && event->type() == QEvent::Expose &&
        windowHandle()->isExposed()) {
        // After the window has taken the event.
        QMetaObject::invokeMethod(
            this, [this] { exposed(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void UiWindow::exposed() {
    if (!awaiting_exposure_) return;
    awaiting_exposure_ = false;
    if (windowHandle() != nullptr) windowHandle()->removeEventFilter(this);
    if (!destroyed_ && options_.on_first_frame) options_.on_first_frame();
}

void UiWindow::show_from_tray() {
    if (shell_ != nullptr && !destroyed_) shell_->show_from_tray();
}

void UiWindow::stop_at_exit() {
    if (bridge_ != nullptr && !destroyed_) bridge_->stop_at_exit();
}

void UiWindow::request_quit() {
    quitting_ = true;
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void UiWindow::post_bridges_closed() {
    QMetaObject::invokeMethod(
        this, [this] { bridges_closed(); }, Qt::QueuedConnection);
}

void UiWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (destroyed_) return;
    if (shell_ != nullptr && !quitting_) {
        // Without a notification area the close button minimises.
        if (!shell_->close_to_tray(bridge_ != nullptr && bridge_->session_running())) showMinimized();
        return;
    }
    if (bridge_ != nullptr) {
        if (close_requested_) return;
        close_requested_ = true;
        bridge_->close([this] { post_bridges_closed(); });
        return;
    }
    bridges_closed();
}

void UiWindow::bridges_closed() {
    if (destroyed_) return;
    hide();
    destroy_contents();
    if (options_.on_destroyed) options_.on_destroyed();
}

void UiWindow::destroy_contents() {
    destroyed_ = true;
    // The shell and the bridge hold channels on the engine's messenger and
    // textures on its registrar: they go first.
    frame_fit_.reset();
    shell_.reset();
    bridge_.reset();
    engine_.reset();
}

}  // namespace runner
