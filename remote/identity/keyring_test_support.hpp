#pragma once
// A private login keyring for tests: a D-Bus session bus of its own (a
// config without service files, so nothing is started behind the test's
// back) and a real gnome-keyring-daemon on it, its login keyring created and
// unlocked with a test password. Both end with the object.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/child_process.hpp"

namespace remote::identity::testing {

class PrivateKeyring {
public:
    // `root` is a folder of the test's own; with `start_keyring` false only
    // the bus runs (a bus without a Secret Service).
    explicit PrivateKeyring(const std::filesystem::path& root, bool start_keyring = true) : root_(root) {
        namespace fs = std::filesystem;
        for (const char* name : {"bus", "home", "data", "run"}) {
            fs::create_directories(root_ / name);
            fs::permissions(root_ / name, fs::perms::owner_all);
        }
        {
            std::ofstream config(root_ / "bus.conf");
            config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>unix:dir="
                   << (root_ / "bus").string()
                   << "</listen>\n"
                      "  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n"
                      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                      "    <allow eavesdrop=\"true\"/>\n"
                      "    <allow own=\"*\"/>\n"
                      "  </policy>\n"
                      "</busconfig>\n";
        }
        test_support::ChildOptions options;
        options.search_path = true;
        options.output = test_support::ChildOptions::Stream::pipe;
        options.input = test_support::ChildOptions::Stream::discard;
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(),
                                              "--nofork", "--print-address=1"},
                     options);
        // The bus prints its address once it listens.
        const std::optional<std::string> address = bus_->read_line();
        if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
        address_ = *address;
        if (start_keyring) this->start_keyring();
    }

    const std::string& address() const { return address_; }
    pid_t keyring_pid() const { return keyring_ ? keyring_->pid() : -1; }

    // Starts gnome-keyring-daemon (its keyrings under root/data) and returns
    // once it owns org.freedesktop.secrets on the bus; with `unlock` false
    // the login keyring stays locked (nobody types the password).
    void start_keyring(bool unlock = true) {
        test_support::ChildOptions options;
        options.search_path = true;
        options.input = test_support::ChildOptions::Stream::pipe;
        options.output = test_support::ChildOptions::Stream::discard;
        options.errors = test_support::ChildOptions::Stream::discard;
        options.environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (root_ / "home").string(),
                               "XDG_DATA_HOME=" + (root_ / "data").string(),
                               "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
        std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (unlock) argv.push_back("--unlock");
        keyring_.emplace(argv, options);
        if (unlock) keyring_->write("test-password");  // --unlock reads the login password from its input
        keyring_->close_input();
        wait_for_name("org.freedesktop.secrets");
    }

    // Starts the desktop's prompter (gcr-prompter) on the bus, on this
    // display: from then on a locked keyring asks for its password in a
    // window that nobody answers. False when there is no display.
    bool start_prompter() {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || display[0] == '\0') return false;
        test_support::ChildOptions options;
        options.output = test_support::ChildOptions::Stream::discard;
        options.errors = test_support::ChildOptions::Stream::discard;
        options.input = test_support::ChildOptions::Stream::discard;
        options.environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_, std::string("DISPLAY=") + display,
                               "HOME=" + (root_ / "home").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
        prompter_.emplace(std::vector<std::string>{"/usr/libexec/gcr-prompter"}, options);
        wait_for_name("org.gnome.keyring.SystemPrompter");
        return true;
    }

    // Ends the keyring daemon with `signal` (SIGKILL: it vanishes mid-call).
    void stop_keyring(int signal = SIGTERM) {
        if (keyring_) {
            keyring_->signal(SIGCONT);
            keyring_->stop(signal);
            keyring_.reset();
        }
    }
    // Stops and resumes the daemon: a stopped daemon keeps its name on the
    // bus and never answers.
    void freeze_keyring() { keyring_->signal(SIGSTOP); }
    void thaw_keyring() { keyring_->signal(SIGCONT); }

    ~PrivateKeyring() {
        if (prompter_) prompter_->stop(SIGKILL);
        stop_keyring(SIGKILL);
        if (bus_) bus_->stop(SIGTERM);
    }

private:
    // `gdbus wait` returns when the name has an owner (the bound is only for
    // a daemon that never comes up).
    void wait_for_name(const std::string& name) {
        test_support::ChildOptions options;
        options.search_path = true;
        options.environment = {"DBUS_SESSION_BUS_ADDRESS=" + address_};
        test_support::ChildProcess wait({"gdbus", "wait", "--session", "--timeout", "120", name}, options);
        if (wait.wait() != 0) throw std::runtime_error(name + " did not appear on the test bus");
    }

    std::filesystem::path root_;
    std::string address_;
    std::optional<test_support::ChildProcess> bus_;
    std::optional<test_support::ChildProcess> keyring_;
    std::optional<test_support::ChildProcess> prompter_;
};

}  // namespace remote::identity::testing
