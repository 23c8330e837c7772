#pragma once
// Test helpers for real ombrix processes: the program installed beside the
// driver app as its app library, one started process with its standard error
// in a file, and waiting for a condition with a safety limit.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace runner::testing {

// Runs until `done` holds, checking every 10 ms; false when it still does not
// hold after a generous safety limit.
template <class Done>
bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Copies `program` to <folder>/lib/ombrix and `app_library` to
// <folder>/lib/data/app.so, where the program looks for its app; returns the
// copied program.
inline std::filesystem::path install_program(const std::filesystem::path& folder, const std::filesystem::path& program,
                                             const std::filesystem::path& app_library) {
    std::filesystem::create_directories(folder / "lib" / "data");
    const std::filesystem::path installed = folder / "lib" / "ombrix";
    std::filesystem::copy_file(program, installed);
    std::filesystem::copy_file(app_library, folder / "lib" / "data" / "app.so");
    return installed;
}

// Points the ombrix processes a test starts at the X server `display`, at
// private runtime and data folders under `folder` and at no session bus.
inline void use_private_session(const std::filesystem::path& folder, const std::string& display) {
    std::filesystem::create_directories(folder / "run");
    std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// One ombrix process; its standard error goes to a file.
class Ombrix {
public:
    Ombrix(const std::filesystem::path& program, std::vector<std::string> arguments,
           const std::filesystem::path& stderr_file)
        : stderr_file_(stderr_file) {
        arguments.insert(arguments.begin(), program.string());
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Ombrix() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Ombrix(const Ombrix&) = delete;
    Ombrix& operator=(const Ombrix&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) { ::kill(pid_, number); }

    // Whether the process has ended; its status is kept for `wait`.
    bool ended() {
        if (pid_ <= 0) return true;  // never started: waitpid(-1) would reap another child
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    // The exit code, or -1 when it did not exit normally (or hung: still
    // running after 120 s).
    int wait() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!ended() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!status_) return -1;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    std::string errors() const {
        std::ifstream in(stderr_file_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderr_file_;
};

}  // namespace runner::testing
