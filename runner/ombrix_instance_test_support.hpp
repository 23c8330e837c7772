#pragma once
// Test fixture for whole ombrix processes: a program folder holding ombrix
// with an app library as data/app.so, and one runner started on an X display
// with a folder of its own (profile, runtime, data, config and cache folders,
// standard error, the driver socket), its own ports on 127.0.0.1 and an
// environment made for it alone, so that several runners on several displays
// run side by side in one test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "testing/loopback_port.hpp"
#include "runner/testapp/driver_client.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"

extern char** environ;

namespace runner::testing {

using test_support::free_loopback_port;

// A folder laid out as an installation: <folder>/ombrix beside
// <folder>/data/app.so, both copies.
class ProgramFolder {
public:
    ProgramFolder(const std::filesystem::path& folder, const std::filesystem::path& program,
                  const std::filesystem::path& app_library)
        : program_(folder / "ombrix") {
        std::filesystem::create_directories(folder / "data");
        std::filesystem::copy_file(program, program_, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(app_library, folder / "data" / "app.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    const std::filesystem::path& program() const { return program_; }

private:
    std::filesystem::path program_;
};

// How a process ended.
struct ProcessEnd {
    bool ended = false;   // false: still running when the wait's limit passed
    bool exited = false;  // ended by exit (not by a signal)
    int code = -1;        // exit code when exited
    int signal = 0;       // the signal that ended it otherwise
};

inline std::ostream& operator<<(std::ostream& out, const ProcessEnd& end) {
    if (!end.ended) return out << "still running";
    if (end.exited) return out << "exit " << end.code;
    return out << "signal " << end.signal;
}

// One ombrix process on `display`. Everything it keeps lives under `home`:
// profile/ (its --profile-dir), run/ (XDG_RUNTIME_DIR, 0700), data/, config/,
// cache/, standard error and the driver socket. Its ports are chosen on 127.0.0.1.
class RunnerInstance {
public:
    struct Options {
        std::string display;
        std::filesystem::path home;
        std::vector<std::string> arguments;  // besides --profile-dir= and the driver's
        bool driver = true;                  // connect the driver app to a socket of this test
        // Names the driver socket (<name>.sock) and standard error (<name>.err), so
        // that a later process can start on the same folder beside an earlier one.
        std::string name = "ombrix";
        // Variables set (or, with an empty value, removed) on top of the test's environment.
        std::vector<std::pair<std::string, std::string>> environment;
    };

    // The usual case: the driver connected, no further arguments.
    RunnerInstance(const std::filesystem::path& program, const std::string& display, const std::filesystem::path& home,
                   const std::string& name = "ombrix")
        : RunnerInstance(program, make_options(display, home, name)) {}

    RunnerInstance(const std::filesystem::path& program, Options options)
        : home_(std::move(options.home)),
          name_(std::move(options.name)),
          display_(std::move(options.display)),
          port_(free_loopback_port(SOCK_STREAM)),
          discovery_port_(free_loopback_port(SOCK_DGRAM)) {
        std::filesystem::create_directories(home_ / "run");
        std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(home_ / "profile");
        if (options.driver) driver_ = std::make_unique<DriverClient>(home_ / (name_ + ".sock"));

        std::vector<std::string> arguments{program.string(), "--profile-dir=" + profile().string()};
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        if (driver_) arguments.push_back(driver_->argument());

        std::vector<std::pair<std::string, std::string>> set{
            {"DISPLAY", display_},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"QT_QPA_PLATFORM", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
        };
        for (auto& entry : options.environment) set.push_back(std::move(entry));
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = false;
            for (const auto& [key, value] : set) replaced = replaced || key == name;
            if (!replaced) environment.push_back(entry);
        }
        for (const auto& [key, value] : set)
            if (!value.empty()) environment.push_back(key + "=" + value);

        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunnerInstance() {
        if (pid_ > 0 && !end_.ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunnerInstance(const RunnerInstance&) = delete;
    RunnerInstance& operator=(const RunnerInstance&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path profile() const { return home_ / "profile"; }
    std::filesystem::path metrics() const { return profile() / "metrics"; }
    std::filesystem::path stderr_path() const { return home_ / (name_ + ".err"); }
    std::uint16_t port() const { return port_; }
    std::uint16_t discovery_port() const { return discovery_port_; }

    // The driver app's connection; accept() it once after the start.
    DriverClient& driver() { return *driver_; }

    // "initialize" arguments for "remote.lan_media": this runner's profile
    // folder and ports on 127.0.0.1; a non-zero `lookup` is the discovery
    // port where it looks for other devices.
    toolkit::EncodableMap initialize_arguments(std::uint16_t lookup = 0) const {
        toolkit::EncodableMap arguments{
            {contract::lan::key::kProfileDir, profile().string()},
            {contract::lan::key::kBindAddress, "127.0.0.1"},
            {contract::lan::key::kPort, static_cast<std::int32_t>(port_)},
            {contract::lan::key::kDiscoveryPort, static_cast<std::int32_t>(discovery_port_)}};
        if (lookup != 0) arguments[contract::lan::key::kLookupPort] = static_cast<std::int32_t>(lookup);
        return arguments;
    }

    void signal(int number) const {
        if (pid_ > 0 && !end_.ended) ::kill(pid_, number);
    }

    // Waits (at most `limit`) for the process to end and tells how it did.
    ProcessEnd wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!end_.ended && pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                end_.ended = true;
                end_.exited = WIFEXITED(status);
                end_.code = end_.exited ? WEXITSTATUS(status) : -1;
                end_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                break;
            }
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return end_;
    }

    std::string errors() const {
        std::ifstream in(stderr_path());
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    static Options make_options(const std::string& display, const std::filesystem::path& home,
                                const std::string& name) {
        Options options;
        options.display = display;
        options.home = home;
        options.name = name;
        return options;
    }

    std::filesystem::path home_;
    std::string name_;
    std::string display_;
    std::uint16_t port_ = 0;
    std::uint16_t discovery_port_ = 0;
    std::unique_ptr<DriverClient> driver_;
    pid_t pid_ = -1;
    ProcessEnd end_;
};

// A rectangle on the root window.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
};

// Looks at a display as a window manager would: finds the top-level windows
// of the runners by title and tells where they are.
class DeskView {
public:
    explicit DeskView(const std::string& display) : display_(display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_) == 0) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~DeskView() { xcb_disconnect(c_); }
    DeskView(const DeskView&) = delete;
    DeskView& operator=(const DeskView&) = delete;

    // A viewable top-level window whose _NET_WM_NAME is `title` (of process
    // `pid` when not 0), or 0.
    xcb_window_t window(const std::string& title, pid_t pid = 0) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (tree == nullptr) return 0;
        xcb_window_t found = 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found == 0; --i) {
            if (!viewable(children[i]) || property(children[i], "_NET_WM_NAME") != title) continue;
            if (pid != 0 && process(children[i]) != pid) continue;
            found = children[i];
        }
        std::free(tree);
        return found;
    }

    bool viewable(xcb_window_t window) {
        auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool out = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return out;
    }

    // The window's place and size on the root; empty when it is gone.
    std::optional<ScreenRect> rect(xcb_window_t window) {
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (geometry == nullptr) return std::nullopt;
        ScreenRect out{0, 0, geometry->width, geometry->height};
        std::free(geometry);
        auto* at = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
        if (at == nullptr) return std::nullopt;
        out.x = at->dst_x;
        out.y = at->dst_y;
        std::free(at);
        return out;
    }

    std::pair<int, int> pointer() {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        if (reply == nullptr) return {-1, -1};
        const std::pair<int, int> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }

    // xdotool against this display (its exit status).
    int xdotool(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "xdotool");
        return remote::media::testing::run_on_display(display_, std::move(arguments));
    }
    // A click of the first button at (x, y) of the root, as XTEST input.
    int click(int x, int y) const {
        return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    }

    // What a window manager's close button sends.
    void request_close(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = remote::media::testing::intern(c_, "WM_PROTOCOLS");
        message.data.data32[0] = remote::media::testing::intern(c_, "WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        remote::media::testing::x11_sync(c_);
    }

    xcb_connection_t* connection() const { return c_; }

private:
    std::string property(xcb_window_t window, const std::string& name) {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, remote::media::testing::intern(c_, name), XCB_ATOM_ANY, 0, 256),
            nullptr);
        std::string out;
        if (reply != nullptr)
            out.assign(static_cast<char*>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
        std::free(reply);
        return out;
    }
    pid_t process(xcb_window_t window) {
        auto* reply = xcb_get_property_reply(
            c_,
            xcb_get_property(c_, 0, window, remote::media::testing::intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
            nullptr);
        pid_t out = 0;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
            out = static_cast<pid_t>(*static_cast<std::uint32_t*>(xcb_get_property_value(reply)));
        std::free(reply);
        return out;
    }

    std::string display_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

}  // namespace runner::testing
