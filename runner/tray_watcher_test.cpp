// test-labels: x11
#include "runner/tray_watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/testapp/tray_manager.hpp"
#include "toolkit/qt_test_support.hpp"
#include "testing/child_process.hpp"

namespace {

using remote::media::testing::PrivateXServer;
using runner::testing::TrayManager;

// A private session bus for the StatusNotifier case.
class PrivateBus {
public:
    PrivateBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        test_support::ChildOptions options;
        options.search_path = true;
        options.descriptors = {{fds[1], 3}};
        daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                 "--address=unix:tmpdir=/tmp", "--print-address=3"},
                        options);
        ::close(fds[1]);
        // The address line, or the end of the pipe when the daemon ends first.
        char ch = 0;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address_.push_back(ch);
        ::close(fds[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not tell its address");
    }
    ~PrivateBus() { daemon_->stop(SIGTERM); }
    const std::string& address() const { return address_; }

private:
    std::optional<test_support::ChildProcess> daemon_;
    std::string address_;
};

class TrayWatcherTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;
    static inline std::unique_ptr<PrivateBus> bus;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(640, 480);
        bus = std::make_unique<PrivateBus>();
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
    }
    static void TearDownTestSuite() {
        bus.reset();
        server.reset();
    }
};

TEST_F(TrayWatcherTest, AnXEmbedTrayThatAppearsExitsAndRestartsIsReportedAndTheIconDocksAgain) {
    std::vector<bool> changes;
    runner::TrayWatcher watcher([&](bool present) { changes.push_back(present); });
    EXPECT_FALSE(watcher.present());
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::darkCyan);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();

    auto tray = std::make_unique<TrayManager>(server->display());
    ASSERT_TRUE(toolkit::testing::run_until([&] { return tray->docked() && changes.size() == 1; }));
    EXPECT_EQ(changes, std::vector<bool>({true}));
    EXPECT_TRUE(watcher.present());

    tray.reset();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return changes.size() == 2; }));
    EXPECT_EQ(changes, std::vector<bool>({true, false}));
    EXPECT_FALSE(watcher.present());

    tray = std::make_unique<TrayManager>(server->display());
    ASSERT_TRUE(toolkit::testing::run_until([&] { return tray->docked() && changes.size() == 3; }));
    EXPECT_EQ(changes, std::vector<bool>({true, false, true}));
    EXPECT_TRUE(watcher.present());

    // A second watcher made while the tray runs sees it at once.
    runner::TrayWatcher late([](bool) {});
    EXPECT_TRUE(late.present());
    icon.hide();

    // The tray ends with this test: the next one starts on a display without
    // it (the server takes the tray's selection back when it handles the
    // tray's disconnection, which a loaded machine does late).
    tray.reset();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return changes.size() == 4; }));
    EXPECT_FALSE(changes.back());
}

TEST_F(TrayWatcherTest, AStatusNotifierHostOnTheSessionBusCounts) {
    std::vector<bool> changes;
    runner::TrayWatcher watcher([&](bool present) { changes.push_back(present); });
    EXPECT_FALSE(watcher.present());
    const QString name = "org.kde.StatusNotifierWatcher";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "appears" : "restarts");
        {
            QDBusConnection host = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "host");
            ASSERT_TRUE(host.isConnected());
            ASSERT_TRUE(host.registerService(name));
        }
        ASSERT_TRUE(toolkit::testing::run_until([&] { return changes.size() == std::size_t(2 * round + 1); }));
        EXPECT_TRUE(changes.back());
        EXPECT_TRUE(watcher.present());
        {
            runner::TrayWatcher late([](bool) {});
            EXPECT_TRUE(late.present());
        }
        // The host exits: its connection closes and the name goes with it.
        QDBusConnection::disconnectFromBus("host");
        ASSERT_TRUE(toolkit::testing::run_until([&] { return changes.size() == std::size_t(2 * round + 2); }));
        EXPECT_FALSE(changes.back());
        EXPECT_FALSE(watcher.present());
    }
}

}  // namespace
