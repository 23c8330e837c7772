// ombrix: one instance per profile folder, the main window with the app,
// the notification-area icon; SIGTERM, SIGINT, SIGHUP and the session
// manager's quit take the same ordered quit as the tray menu. When the X
// server goes away, Qt ends the process with exit(1) from inside the event
// loop; the ordered exit stops the session bridge first.

#include <malloc.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "remote/common/text.hpp"
#include "runner/app_instance.hpp"
#include "runner/desktop_shell.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/media_bridge.hpp"
#include "runner/ordered_exit.hpp"
#include "runner/release_info.hpp"
#include "runner/ui_window.hpp"
#include "runner/update_notice.hpp"

namespace {

using namespace std::chrono_literals;

int g_signal_fd = -1;

void on_signal(int) {
    const char byte = 1;
    (void)!::write(g_signal_fd, &byte, 1);
}

// Turns the session manager's quit into the ordered quit.
class QuitFilter final : public QObject {
public:
    explicit QuitFilter(runner::UiWindow& window) : window_(window) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit && !finished) {
            window_.request_quit();
            return true;
        }
        return false;
    }
    bool finished = false;

private:
    runner::UiWindow& window_;
};

}  // namespace

int main(int argc, char** argv) {
    // Every session starts short-lived threads (session, media, sound); a few
    // shared malloc arenas keep their freed memory from piling up per thread.
    ::mallopt(M_ARENA_MAX, 4);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (!remote::is_valid_utf8(argument)) argument.clear();
        arguments.push_back(std::move(argument));
    }

    // An update's installer runs: only its notice, no instance.
    if (runner::update_notice_requested(arguments)) return runner::run_update_notice(argc, argv, arguments);

    std::filesystem::path runtime;
    try {
        runtime = runner::instance_runtime_folder(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!runner::hold_running_marker(runtime)) {
        std::fprintf(stderr, "Cannot establish app instance\n");
        return 1;
    }

    bool preview = false;
    bool background = false;
    for (const std::string& argument : arguments) {
        if (argument == "--local" || argument == "--fixture" || argument.starts_with("--auto=")) preview = true;
        if (argument == "--background=true") background = true;
    }

    runner::AppInstance instance(runtime);
    if (!preview) {
        try {
            if (!instance.acquire(arguments)) return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }

    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName("ombrix");
    // Qt's own dialogs (the file dialogs) speak Korean like the rest of the
    // program, whatever the desktop's language; without Qt's translations
    // installed they stay in English.
    QTranslator qt_korean;
    if (qt_korean.load(QLocale(QLocale::Korean, QLocale::SouthKorea), "qtbase", "_",
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&qt_korean);
    // After the QApplication, whose display connection calls exit(1) when
    // the X server goes away: the hook then runs before Qt's exit handlers.
    runner::install_ordered_exit();
    // The approval prompt may close while the main window hides in the tray.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    int signal_pipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signal_pipe) != 0) {
        std::fprintf(stderr, "Cannot establish app instance\n");
        return 1;
    }
    g_signal_fd = signal_pipe[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);

    runner::UiWindow::BridgeFactory bridge;
    if (preview) {
        bridge = [](toolkit::PluginRegistrar& registrar, QWidget* main_window,
                    QWidget*) -> std::unique_ptr<runner::WindowBridge> {
            return std::make_unique<runner::MediaBridge>(registrar.messenger(), registrar.texture_registrar(),
                                                         main_window);
        };
    } else {
        bridge = [](toolkit::PluginRegistrar& registrar, QWidget* main_window,
                    QWidget* view) -> std::unique_ptr<runner::WindowBridge> {
            return std::make_unique<runner::LanBridge>(registrar.messenger(), registrar.texture_registrar(),
                                                       main_window, view);
        };
    }

    int exit_code = 0;
    std::unique_ptr<runner::UiWindow> window;
    // A second start, and an update's notice, find this instance once its
    // window is on the screen (or in the tray).
    const auto attach = [&] {
        if (preview) return;
        try {
            instance.attach_window([&] { window->show_from_tray(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            exit_code = 1;
            window->request_quit();
        }
    };
    window = std::make_unique<runner::UiWindow>(
        toolkit::Project::beside_program(arguments),
        runner::UiWindow::Options{preview, background, std::move(bridge), [] { QCoreApplication::exit(0); }, attach});
    QuitFilter quit_filter(*window);
    app.installEventFilter(&quit_filter);
    QSocketNotifier signal_notifier(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, [&] {
        char bytes[16];
        while (::read(signal_pipe[0], bytes, sizeof bytes) > 0) {}
        window->request_quit();
    });

    if (!window->create()) return 1;
    if (window->shell() != nullptr) window->shell()->set_restart_options(runner::restart_options(arguments));
    // An exit() from inside the loop (the display is gone) stops the session
    // and writes its reports before anything is torn down; past the limit
    // they are abandoned.
    runner::arm_ordered_exit([&window] { window->stop_at_exit(); }, 15s);
    const int loop_code = app.exec();
    runner::disarm_ordered_exit();
    quit_filter.finished = true;
    window.reset();
    return exit_code != 0 ? exit_code : loop_code;
}
