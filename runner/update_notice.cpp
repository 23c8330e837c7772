#include "runner/update_notice.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "runner/app_instance.hpp"
#include "runner/desktop_shell.hpp"

extern char** environ;

namespace runner {

namespace {

constexpr int kReportFd = 3;
constexpr std::chrono::milliseconds kLookEvery{100};

std::optional<pid_t> ending_pid(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (!argument.starts_with(kUpdateNoticeOption)) continue;
        const std::string digits = argument.substr(sizeof kUpdateNoticeOption - 1);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const long pid = std::strtol(digits.c_str(), nullptr, 10);
        if (pid <= 1) return std::nullopt;
        return static_cast<pid_t>(pid);
    }
    return std::nullopt;
}

// A descriptor that becomes readable when `pid` ends; -1 when it is no longer
// this process's parent (then it has ended already).
int watch_parent(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Opened before the check: when the parent is still `pid`, the descriptor
    // is that process and not a later one with the same number.
    if (fd >= 0 && ::getppid() != pid) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

class NoticeWindow final : public QWidget {
public:
    NoticeWindow()
        : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                               Qt::WindowStaysOnTopHint) {
        setObjectName(QStringLiteral("updateNotice"));
        setWindowTitle(QString::fromUtf8(kUpdateNoticeTitle));
        setWindowIcon(program_icon());
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet(
            QStringLiteral("QWidget#updateNotice { background: #202020; }"
                           "QLabel { color: #f0f0f0; font-size: 14px; }"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(24, 20, 24, 20);
        row->setSpacing(16);
        auto* icon = new QLabel();
        icon->setPixmap(program_icon().pixmap(40, 40));
        row->addWidget(icon);
        auto* text = new QLabel(QString::fromUtf8(kUpdateNoticeText));
        text->setObjectName(QStringLiteral("updateNoticeText"));
        text->setWordWrap(true);
        row->addWidget(text, 1);
        const QSize size(460, 100);
        setFixedSize(size);
        // At the bottom right of the screen, off the middle where the old
        // copy's update dialog stands while both show.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.right() - size.width() - 24, area.bottom() - size.height() - 48);
        }
    }
};

}  // namespace

int start_update_notice(const std::filesystem::path& program, const std::string& profile_folder) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    if (report[1] == kReportFd) {
        // dup2 onto itself would keep close-on-exec.
        const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, kReportFd + 1);
        ::close(report[1]);
        if (moved < 0) {
            ::close(report[0]);
            return -1;
        }
        report[1] = moved;
    }
    std::vector<std::string> command = {program.string(), kUpdateNoticeOption + std::to_string(::getpid()),
                                        "--profile-dir=" + profile_folder};
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Nothing of this process goes with it: not its output (whose readers
    // would wait for the notice), not its instance lock.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (const int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, command[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(report[1]);
    if (spawned != 0) {
        ::close(report[0]);
        return -1;
    }
    // The notice outlives this process; nothing waits for it here.
    return report[0];
}

bool update_notice_requested(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        if (argument.starts_with(kUpdateNoticeOption)) return true;
    return false;
}

int run_update_notice(int argc, char** argv, const std::vector<std::string>& arguments) {
    const std::optional<pid_t> ending = ending_pid(arguments);
    if (!ending) {
        std::fprintf(stderr, "Invalid update notice\n");
        return 2;
    }
    std::filesystem::path runtime;
    std::string name;
    try {
        runtime = instance_runtime_folder(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
        name = instance_name(profile_folder_of(arguments));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    int ending_fd = watch_parent(*ending);
    int report_fd = ::fcntl(kReportFd, F_GETFD) >= 0 ? kReportFd : -1;
    if (report_fd >= 0) ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);

    QApplication app(argc, argv);
    NoticeWindow window;
    window.show();
    std::optional<std::chrono::steady_clock::time_point> ended_at;
    if (ending_fd < 0) ended_at = std::chrono::steady_clock::now();
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (report_fd >= 0 && window.windowHandle() != nullptr && window.windowHandle()->isExposed()) {
            (void)!::write(report_fd, "1", 1);
            ::close(report_fd);
            report_fd = -1;
        }
        if (ending_fd >= 0 && readable(ending_fd)) {
            ::close(ending_fd);
            ending_fd = -1;
            ended_at = std::chrono::steady_clock::now();
        }
        const pid_t listener = instance_listener(runtime, name);
        if ((listener > 0 && listener != *ending) ||
            (ended_at && std::chrono::steady_clock::now() - *ended_at > kUpdateNoticeLimit))
            QCoreApplication::quit();
    });
    look.start(kLookEvery);
    // A person may close it; the update goes on without it.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    const int code = app.exec();
    if (ending_fd >= 0) ::close(ending_fd);
    if (report_fd >= 0) ::close(report_fd);
    return code;
}

}  // namespace runner
