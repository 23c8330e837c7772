#pragma once
// One running instance per profile folder.
//
// The guard's name is "TalvoZerav." followed by the SHA-256 (64 lower-case
// hex digits) of the absolute, weakly canonical profile path. In the user's
// runtime folder, "<name>.lock" is held with an exclusive flock for the life
// of the instance, and once its window exists the instance listens on the
// Unix socket "<name>.sock" for a second start that asks it to show itself.
// A second start on the same folder finds the lock taken, says "show" on the
// socket (when there is one yet) and exits.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace runner {

// The runtime folder: $XDG_RUNTIME_DIR when set, else "ombrix-runtime-<uid>"
// in the system's temporary folder (made 0700). Either must be a directory of
// `uid`, without group or other access and not a symbolic link; else
// std::runtime_error "Cannot establish app instance".
std::filesystem::path instance_runtime_folder(const char* xdg_runtime_dir, uid_t uid);

// The default profile folder: $XDG_DATA_HOME/Vorrine, else
// $HOME/.local/share/Vorrine; std::runtime_error "Cannot locate app profile"
// when neither variable gives a folder.
std::filesystem::path default_profile_folder();

// The profile folder the arguments name: the last "--profile-dir=<folder>"
// (a bare "--profile-dir=" means the default again), else the default.
std::filesystem::path profile_folder_of(const std::vector<std::string>& arguments);

// "TalvoZerav." + SHA-256 of the UTF-8 bytes of the absolute, weakly
// canonical path (case kept).
std::string instance_name(const std::filesystem::path& profile_folder);

// Takes a shared flock on "TalvoZerav.App.Running" in the runtime folder for
// the life of the process; false when it cannot.
bool hold_running_marker(const std::filesystem::path& runtime_folder);

// The process that listens for second starts as the instance `name` in the
// runtime folder: its process id, or 0 when none listens (none runs, or the
// one that runs has no window yet). It only connects and closes: the
// instance takes that for no request.
pid_t instance_listener(const std::filesystem::path& runtime_folder, const std::string& name);

class AppInstance {
public:
    explicit AppInstance(std::filesystem::path runtime_folder);
    ~AppInstance();
    AppInstance(const AppInstance&) = delete;
    AppInstance& operator=(const AppInstance&) = delete;

    // True when this process now holds the profile folder; false when another
    // process holds it (which was asked to show its window when it listens).
    // Raises std::runtime_error on failure.
    bool acquire(const std::vector<std::string>& arguments);

    // Starts listening for second starts; `on_show` runs on the GUI thread for
    // each "show". Raises std::runtime_error "Cannot register app window".
    void attach_window(std::function<void()> on_show);

    const std::string& name() const { return name_; }

private:
    void accept_peer();

    std::filesystem::path runtime_folder_;
    int folder_fd_ = -1;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::string name_;
    std::function<void()> on_show_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace runner
