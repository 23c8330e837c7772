#include "runner/app_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "remote/common/runtime_folder.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/p256.hpp"

namespace runner {

namespace {

constexpr char kNamePrefix[] = "TalvoZerav.";
constexpr char kProfileSwitch[] = "--profile-dir=";
constexpr char kShow[] = "show";

bool private_folder(const std::filesystem::path& path, uid_t uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// A path that reaches `name` in the folder open as `folder_fd`; short enough
// for sun_path whatever the folder's own length.
std::string through_folder(int folder_fd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
}

bool socket_address(int folder_fd, const std::string& name, sockaddr_un& address) {
    const std::string path = through_folder(folder_fd, name);
    if (path.size() >= sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Asks the holder to show its window; nothing when it does not listen yet.
void ask_to_show(int folder_fd, const std::string& name) {
    sockaddr_un address{};
    if (!socket_address(folder_fd, name + ".sock", address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, kShow, sizeof kShow - 1, MSG_NOSIGNAL);
    }
    ::close(fd);
}

}  // namespace

std::filesystem::path instance_runtime_folder(const char* xdg_runtime_dir, uid_t uid) {
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] != '\0') {
        if (xdg_runtime_dir[0] != '/' || !private_folder(xdg_runtime_dir, uid))
            throw std::runtime_error("Cannot establish app instance");
        return xdg_runtime_dir;
    }
    try {
        return remote::runtime_folder_for(nullptr, uid);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Cannot establish app instance");
    }
}

std::filesystem::path default_profile_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
        return std::filesystem::path(data) / "Vorrine";
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::filesystem::path(home) / ".local" / "share" / "Vorrine";
    throw std::runtime_error("Cannot locate app profile");
}

std::filesystem::path profile_folder_of(const std::vector<std::string>& arguments) {
    std::string folder;
    for (const std::string& argument : arguments) {
        if (argument.size() > 13 && argument.starts_with(kProfileSwitch))
            folder = argument.substr(sizeof kProfileSwitch - 1);
    }
    if (folder.empty()) return default_profile_folder();
    return folder;
}

std::string instance_name(const std::filesystem::path& profile_folder) {
    const std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(profile_folder)).string();
    const remote::identity::Digest digest =
        remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    return kNamePrefix + remote::hex_lower(digest);
}

bool hold_running_marker(const std::filesystem::path& runtime_folder) {
    const std::filesystem::path path = runtime_folder / "TalvoZerav.App.Running";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // kept open until the process ends
}

pid_t instance_listener(const std::filesystem::path& runtime_folder, const std::string& name) {
    const int folder_fd = ::open(runtime_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd < 0) return 0;
    pid_t out = 0;
    sockaddr_un address{};
    const int fd =
        socket_address(folder_fd, name + ".sock", address) ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid())
            out = peer.pid;
        ::close(fd);
    }
    ::close(folder_fd);
    return out;
}

AppInstance::AppInstance(std::filesystem::path runtime_folder) : runtime_folder_(std::move(runtime_folder)) {}

AppInstance::~AppInstance() {
    notifier_.reset();
    if (listen_fd_ >= 0) {
        ::unlinkat(folder_fd_, (name_ + ".sock").c_str(), 0);
        ::close(listen_fd_);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
    if (folder_fd_ >= 0) ::close(folder_fd_);
}

bool AppInstance::acquire(const std::vector<std::string>& arguments) {
    name_ = instance_name(profile_folder_of(arguments));
    folder_fd_ = ::open(runtime_folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd_ < 0) throw std::runtime_error("Cannot establish app instance");
    lock_fd_ = ::openat(folder_fd_, (name_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) throw std::runtime_error("Cannot establish app instance");
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK) throw std::runtime_error("Cannot establish app instance");
    ::close(lock_fd_);
    lock_fd_ = -1;
    ask_to_show(folder_fd_, name_);
    return false;
}

void AppInstance::attach_window(std::function<void()> on_show) {
    const std::string socket_name = name_ + ".sock";
    sockaddr_un address{};
    if (lock_fd_ < 0 || !socket_address(folder_fd_, socket_name, address))
        throw std::runtime_error("Cannot register app window");
    // We hold the lock: a socket left by an instance that died is stale.
    ::unlinkat(folder_fd_, socket_name.c_str(), 0);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0) {
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::runtime_error("Cannot register app window");
    }
    on_show_ = std::move(on_show);
    notifier_ = std::make_unique<QSocketNotifier>(listen_fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { accept_peer(); });
}

void AppInstance::accept_peer() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        bool show = false;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid()) {
            // The second start writes its word and closes at once.
            char buffer[sizeof kShow - 1] = {};
            std::size_t got = 0;
            pollfd p{fd, POLLIN, 0};
            while (got<sizeof buffer&& ::poll(&p, 1, 200)> 0) {
                const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            show = got == sizeof buffer && std::memcmp(buffer, kShow, sizeof buffer) == 0;
        }
        ::close(fd);
        if (show && on_show_) on_show_();
    }
}

}  // namespace runner
