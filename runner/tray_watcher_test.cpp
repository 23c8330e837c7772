// test-labels: x11
#include "runner/tray_watcher.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <memory>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::intern;
using remote::media::testing::PrivateXServer;
using remote::media::testing::x11_sync;

// A minimal XEmbed tray: owns the tray selection, announces itself with the
// MANAGER message and takes the icons that ask to dock.
class TrayManager {
public:
    explicit TrayManager(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 24, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t selection = intern(c_, "_NET_SYSTEM_TRAY_S0");
        opcode_ = intern(c_, "_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = screen->root;
        manager.type = intern(c_, "MANAGER");
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection;
        manager.data.data32[2] = window_;
        xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&manager));
        x11_sync(c_);
    }
    ~TrayManager() { xcb_disconnect(c_); }  // the tray exits: its selection goes with it

    // Handles the dock requests that arrived; true once an icon docked.
    bool docked() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == opcode_ && message->data.data32[1] == 0) {
                    const xcb_window_t icon = message->data.data32[2];
                    xcb_reparent_window(c_, icon, window_, 0, 0);
                    xcb_map_window(c_, icon);
                    xcb_flush(c_);
                    ++docked_;
                }
            }
            std::free(event);
        }
        return docked_ > 0;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t opcode_ = 0;
    int docked_ = 0;
};

// A private session bus for the StatusNotifier case.
class PrivateBus {
public:
    PrivateBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--address=unix:tmpdir=/tmp", "--print-address=3"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start dbus-daemon");
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            char ch = 0;
            if (::read(fds[0], &ch, 1) != 1 || ch == '\n') break;
            address_.push_back(ch);
        }
        ::close(fds[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not tell its address");
    }
    ~PrivateBus() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const std::string& address() const { return address_; }

private:
    pid_t pid_ = -1;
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
