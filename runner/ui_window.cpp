#include "runner/ui_window.hpp"

#include <xcb/xcb.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "runner/desktop_shell.hpp"

namespace runner {

namespace {

// Asks the window manager for the dark title bar.
void set_dark_title_bar(QWidget* window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* c = x11->connection();
    auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                            nullptr);
        const xcb_atom_t out = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return out;
    };
    static constexpr char kDark[] = "dark";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        atom("_GTK_THEME_VARIANT"), atom("UTF8_STRING"), 8, sizeof kDark - 1, kDark);
    xcb_flush(c);
}

}  // namespace

UiWindow::UiWindow(toolkit::Project project, Options options)
    : project_(std::move(project)), options_(std::move(options)) {
    setWindowTitle(options_.preview ? "ZERAV - UI Media Preview" : "ZERAV");
    setWindowIcon(program_icon());
    setGeometry(10, 10, 1280, 900);
    setAttribute(Qt::WA_QuitOnClose, false);
}

UiWindow::~UiWindow() { destroy_contents(); }

bool UiWindow::create() {
    try {
        engine_ = std::make_unique<toolkit::Engine>(project_);
        engine_->run();
        toolkit::PluginRegistrar& registrar =
            engine_->plugin_registrar(options_.preview ? "LocalMediaBridge" : "LanMediaBridge");
        QWidget* view = engine_->view();
        if (options_.bridge) bridge_ = options_.bridge(registrar, this, view);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(view);
        view->setFocus();
        if (!options_.preview) shell_ = std::make_unique<DesktopShell>(engine_->messenger(), this, [this] { request_quit(); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        destroy_contents();
        return false;
    }
    set_dark_title_bar(this);
    engine_->add_next_frame_callback([this](std::int64_t) { on_first_frame(); });
    engine_->force_redraw();
    return true;
}

void UiWindow::on_first_frame() {
    if (destroyed_) return;
    if (options_.background && shell_ != nullptr && shell_->hide_to_tray()) return;
    show();
}

void UiWindow::show_from_tray() {
    if (shell_ != nullptr && !destroyed_) shell_->show_from_tray();
}

void UiWindow::request_quit() {
    quitting_ = true;
    QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void UiWindow::post_bridges_closed() {
    QMetaObject::invokeMethod(this, [this] { bridges_closed(); }, Qt::QueuedConnection);
}

void UiWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    if (destroyed_) return;
    if (shell_ != nullptr && !quitting_) {
        // Without a notification area the close button minimises.
        if (!shell_->hide_to_tray()) showMinimized();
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
    shell_.reset();
    bridge_.reset();
    engine_.reset();
}

}  // namespace runner
