// test-labels: x11
// Real ombrix processes with the driver app, on a private X server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/app_instance.hpp"
#include "runner/testapp/driver_client.hpp"
#include "runner/testapp/ombrix_process.hpp"
#include "testing/temp_folder.hpp"
#include "runner/testapp/tray_manager.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;
using namespace std::chrono_literals;
using remote::media::testing::intern;
using remote::media::testing::PrivateXServer;
using remote::media::testing::x11_sync;
using runner::testing::DriverClient;
using runner::testing::eventually;
using runner::testing::Ombrix;
using runner::testing::TrayManager;

// Looks at the X server as a window manager would.
class Screen {
public:
    explicit Screen(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Screen() { xcb_disconnect(c_); }

    // The top-level window of a process with the title "ZERAV", or 0.
    xcb_window_t main_window(pid_t pid) {
        const xcb_atom_t pid_atom = intern(c_, "_NET_WM_PID");
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (tree == nullptr) return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
            auto* owner = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = owner != nullptr && xcb_get_property_value_length(owner) == 4 &&
                              *static_cast<std::uint32_t*>(xcb_get_property_value(owner)) == std::uint32_t(pid);
            std::free(owner);
            if (!ours) continue;
            auto* name = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
            if (name != nullptr && std::string(static_cast<char*>(xcb_get_property_value(name)),
                                               xcb_get_property_value_length(name)) == "ZERAV")
                found = children[i];
            std::free(name);
        }
        std::free(tree);
        return found;
    }

    // How many top-level windows of the process are on screen.
    int viewable_windows(pid_t pid) {
        const xcb_atom_t pid_atom = intern(c_, "_NET_WM_PID");
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (tree == nullptr) return 0;
        int count = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            auto* owner = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
            const bool ours = owner != nullptr && xcb_get_property_value_length(owner) == 4 &&
                              *static_cast<std::uint32_t*>(xcb_get_property_value(owner)) == std::uint32_t(pid);
            std::free(owner);
            if (ours && viewable(children[i])) ++count;
        }
        std::free(tree);
        return count;
    }

    bool viewable(xcb_window_t window) {
        auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool out = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return out;
    }

    std::string text_property(xcb_window_t window, const std::string& name) {
        auto* reply =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, intern(c_, name), XCB_ATOM_ANY, 0, 64), nullptr);
        std::string out;
        if (reply != nullptr)
            out.assign(static_cast<char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
        return out;
    }

    // What the close button of a window manager sends.
    void request_close(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = intern(c_, "WM_PROTOCOLS");
        message.data.data32[0] = intern(c_, "WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        x11_sync(c_);
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

class OmbrixStartTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;
    static inline std::unique_ptr<TempFolder> temp;
    static inline fs::path program;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(1400, 1000);
        temp = std::make_unique<TempFolder>();
        // The program with the driver app as its app library.
        program = runner::testing::install_program(temp->path(), OMBRIX_PROGRAM, OMBRIX_DRIVER_APP);
        runner::testing::use_private_session(temp->path(), server->display());
    }
    static void TearDownTestSuite() {
        temp.reset();
        server.reset();
    }

    int serial_ = 0;
    std::vector<std::unique_ptr<DriverClient>> drivers_;

    std::string profile(const std::string& name) { return "--profile-dir=" + (temp->path() / name).string(); }

    // Starts ombrix; with a driver, the app connects to it.
    std::unique_ptr<Ombrix> start(std::vector<std::string> arguments, DriverClient* driver = nullptr,
                                  const fs::path& with_program = {}) {
        if (driver != nullptr) arguments.push_back(driver->argument());
        return std::make_unique<Ombrix>(with_program.empty() ? program : with_program, arguments,
                                        temp->path() / ("stderr-" + std::to_string(++serial_)));
    }
    DriverClient& driver() {
        drivers_.push_back(
            std::make_unique<DriverClient>(temp->path() / ("driver-" + std::to_string(drivers_.size()))));
        return *drivers_.back();
    }
    static std::optional<bool> visibility(DriverClient& d) {
        auto event = d.wait_event("call", "visibility");
        if (!event) return std::nullopt;
        return event->at("args").get<bool>();
    }
};

TEST_F(OmbrixStartTest, OneInstancePerProfileFolder) {
    TrayManager tray(server->display());
    Screen screen(server->display());
    DriverClient& a_driver = driver();
    auto a = start({profile("one")}, &a_driver);
    ASSERT_TRUE(a_driver.accept());
    xcb_window_t a_window = 0;
    ASSERT_TRUE(
        eventually([&] { return (a_window = screen.main_window(a->pid())) != 0 && screen.viewable(a_window); }));
    EXPECT_EQ(screen.text_property(a_window, "_GTK_THEME_VARIANT"), "dark");
    EXPECT_EQ(screen.text_property(a_window, "WM_CLASS"), std::string("ombrix\0ombrix\0", 14));

    // Closed: hidden to the tray.
    screen.request_close(a_window);
    EXPECT_EQ(visibility(a_driver), std::optional<bool>(false));
    // The unmap travels on the program's own X connection, which may reach
    // the server after the app heard of the hiding.
    EXPECT_TRUE(eventually([&] { return !screen.viewable(a_window); }));

    // A second start on the same folder exits 0 and the first shows itself.
    auto second = start({profile("one")});
    EXPECT_EQ(second->wait(), 0);
    EXPECT_EQ(visibility(a_driver), std::optional<bool>(true));
    EXPECT_TRUE(eventually([&] { return screen.viewable(a_window); }));

    // Another folder, and a preview run on the same folder, start beside it.
    DriverClient& other_driver = driver();
    auto other = start({profile("two")}, &other_driver);
    EXPECT_TRUE(other_driver.accept());
    DriverClient& fixture_driver = driver();
    auto fixture = start({profile("one"), "--fixture"}, &fixture_driver);
    EXPECT_TRUE(fixture_driver.accept());

    // A second start while the first has no window yet exits 0.
    const fs::path go = temp->path() / "go";
    DriverClient& late_driver = driver();
    auto late = start({profile("three"), "--driver-wait-for=" + go.string()}, &late_driver);
    const fs::path lock = temp->path() / "run" / (runner::instance_name(temp->path() / "three") + ".lock");
    ASSERT_TRUE(eventually([&] {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }));
    auto early = start({profile("three")});
    EXPECT_EQ(early->wait(), 0);
    std::ofstream(go) << "go";
    EXPECT_TRUE(late_driver.accept());

    for (Ombrix* process : {a.get(), other.get(), fixture.get(), late.get()}) {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0) << process->errors();
    }
}

TEST_F(OmbrixStartTest, QuitBySignalAndAMissingAppLibrary) {
    struct Case {
        const char* name;
        int signal;
        bool dialog;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGTERM with a file dialog open", SIGTERM, true},
        {"SIGINT", SIGINT, false},
        {"SIGHUP twice", SIGHUP, false},
    };
    Screen screen(server->display());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverClient& d = driver();
        auto process = start({profile("signals")}, &d);
        ASSERT_TRUE(d.accept());
        if (c.dialog) {
            // The call stays open while its dialog is shown.
            d.send({{"op", "call"}, {"channel", "zerav.desktop"}, {"method", "chooseDeviceImage"}, {"args", nullptr}});
            ASSERT_TRUE(eventually([&] { return screen.viewable_windows(process->pid()) >= 2; }));
        }
        process->signal(c.signal);
        if (c.signal == SIGHUP) process->signal(c.signal);
        EXPECT_EQ(process->wait(), 0) << process->errors();
    }

    // The show socket cannot be made (a folder stands at its name): the
    // ordered quit runs and the program exits 1 with the reason.
    fs::create_directory(temp->path() / "run" / (runner::instance_name(temp->path() / "blocked") + ".sock"));
    DriverClient& blocked_driver = driver();
    auto blocked = start({profile("blocked")}, &blocked_driver);
    EXPECT_EQ(blocked->wait(), 1);
    EXPECT_NE(blocked->errors().find("Cannot register app window"), std::string::npos) << blocked->errors();

    // Without data/app.so.
    fs::create_directories(temp->path() / "bare");
    const fs::path bare = temp->path() / "bare" / "ombrix";
    fs::copy_file(program, bare, fs::copy_options::overwrite_existing);
    auto process = start({profile("bare")}, nullptr, bare);
    EXPECT_EQ(process->wait(), 1);
    EXPECT_NE(process->errors().find("Cannot load app library"), std::string::npos) << process->errors();
}

TEST_F(OmbrixStartTest, BackgroundStartHidesOnlyWhenThereIsATray) {
    Screen screen(server->display());
    {
        TrayManager tray(server->display());
        DriverClient& d = driver();
        auto process = start({profile("background"), "--background=true"}, &d);
        ASSERT_TRUE(d.accept());
        EXPECT_EQ(visibility(d), std::optional<bool>(false));
        const xcb_window_t window = screen.main_window(process->pid());
        EXPECT_TRUE(window == 0 || !screen.viewable(window));
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
    }
    DriverClient& d = driver();
    auto process = start({profile("background"), "--background=true"}, &d);
    ASSERT_TRUE(d.accept());
    xcb_window_t window = 0;
    EXPECT_TRUE(
        eventually([&] { return (window = screen.main_window(process->pid())) != 0 && screen.viewable(window); }));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

}  // namespace
