#include "admin_input/input_service.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/common/process.hpp"
#include "remote/input/service_registry.hpp"

namespace remote::input::service {

namespace {

struct FreeString {
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeString>;

}  // namespace

std::uint32_t LogindConsoleSessions::console_user(pid_t client, uid_t& uid) {
    if (::access("/run/systemd/seats", F_OK) != 0) return status::kAccessDenied;  // no logind
    char* raw = nullptr;
    if (sd_pid_get_session(client, &raw) < 0 || raw == nullptr) return status::kAccessDenied;
    const CString session(raw);
    raw = nullptr;
    if (sd_seat_get_active("seat0", &raw, nullptr) < 0 || raw == nullptr) return status::kAccessDenied;
    const CString active(raw);
    if (std::strcmp(session.get(), active.get()) != 0) return status::kAccessDenied;
    if (sd_session_is_active(session.get()) <= 0) return status::kAccessDenied;
    if (sd_session_is_remote(session.get()) != 0) return status::kAccessDenied;
    if (sd_session_get_uid(session.get(), &uid) < 0) return status::kAccessDenied;
    return status::kSuccess;
}

bool is_administrator(uid_t uid) {
    if (uid == 0) return true;
    const group* sudo = ::getgrnam("sudo");
    if (sudo == nullptr) return false;
    const gid_t admin_gid = sudo->gr_gid;
    const passwd* user = ::getpwuid(uid);
    if (user == nullptr) return false;
    const std::string name = user->pw_name;
    const gid_t primary = user->pw_gid;
    std::vector<gid_t> groups(64);
    int count = int(groups.size());
    if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(std::size_t(count));
        if (::getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return false;
    }
    groups.resize(std::size_t(count));
    return std::find(groups.begin(), groups.end(), admin_gid) != groups.end();
}

HelperEntry* HelperRegistry::find(pid_t client) {
    const auto it = entries_.find(client);
    return it == entries_.end() ? nullptr : &it->second;
}

void HelperRegistry::insert(pid_t client, HelperEntry entry) { entries_[client] = std::move(entry); }

bool HelperRegistry::reap(int pidfd) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.pidfd.get() != pidfd) continue;
        int code = 0, value = 0;
        collect_pidfd(pidfd, false, code, value);
        entries_.erase(it);
        return true;
    }
    return false;
}

void HelperRegistry::reap_ended() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (pidfd_alive(it->second.pidfd.get())) {
            ++it;
            continue;
        }
        int code = 0, value = 0;
        collect_pidfd(it->second.pidfd.get(), false, code, value);
        it = entries_.erase(it);
    }
}

std::vector<int> HelperRegistry::pidfds() const {
    std::vector<int> out;
    for (const auto& [client, entry] : entries_) out.push_back(entry.pidfd.get());
    return out;
}

std::uint32_t handle_launch_request(std::span<const std::uint8_t> bytes, const PeerCredentials& client,
                                    HelperRegistry& registry, const ServiceOptions& options, Seams& seams,
                                    std::uint32_t& helper_pid) {
    helper_pid = 0;
    // 1. Form.
    const std::optional<HelperLaunchRequest> request = decode_launch_request(bytes);
    if (!request) return status::kInvalidData;
    const std::optional<std::string> guid = launch_request_guid(*request);
    if (!guid) return status::kInvalidData;
    // 2. The client, as the socket saw it at accept.
    if (client.pid <= 0) return status::kAccessDenied;
    // 3. Still that process: running, and of the same user (else its pid was reused).
    const UniqueFd pidfd(remote::open_pidfd(client.pid));
    if (!pidfd) return win32_status_from_errno(errno);
    try {
        const ProcessUser user = process_user(client.pid, pidfd.get());
        if (user.real != client.uid) return status::kAccessDenied;
    } catch (const std::exception&) {
        return status::kAccessDenied;
    }
    // 4. The active console session.
    uid_t console_uid = 0;
    if (seams.console == nullptr) return status::kAccessDenied;
    if (const std::uint32_t r = seams.console->console_user(client.pid, console_uid); r != 0) return r;
    // 5. The allowed user.
    const AllowedUser allowed = read_allowed_user(options.root);
    if (allowed.status != 0) return allowed.status;
    if (allowed.uid != client.uid) return status::kAccessDenied;
    // 6-7. One helper per client.
    registry.reap_ended();
    if (HelperEntry* running = registry.find(client.pid)) {
        const int fd = running->pidfd.get();
        const std::uint32_t r = seams.wait_readable(fd, options.busy_wait_ms);
        if (r == status::kTimeout) return status::kBusy;
        if (r != 0) return r;
        registry.reap(fd);
    }
    // 8-10. The console's user is the client, and an administrator.
    if (console_uid != client.uid) return status::kAccessDenied;
    if (!seams.administrator(client.uid)) return status::kElevationRequired;
    // 11-16. Start the helper, unless the client left meanwhile.
    if (!pidfd_alive(pidfd.get())) return status::kAccessDenied;
    HelperEntry started;
    if (const std::uint32_t r = seams.launch(*guid, client, started); r != 0) return r;
    helper_pid = std::uint32_t(started.pid);
    registry.insert(client.pid, std::move(started));
    return status::kSuccess;
}

std::uint32_t launch_helper(const ServiceOptions& options, const std::string& guid, const PeerCredentials& client,
                            HelperEntry& started) {
    // Everything the child needs is made before fork.
    const std::string helper = options.helper.string();
    const std::string name = helper_socket_name(guid);
    const std::string client_pid = std::to_string(client.pid);
    const std::string own_pid = std::to_string(::getpid());
    const std::string folder = options.service_folder.string();
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* const argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(name.c_str()),
                          const_cast<char*>(client_pid.c_str()), const_cast<char*>(own_pid.c_str()), nullptr};
    char* const envp[] = {path_env, nullptr};
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return win32_status_from_errno(errno);
    UniqueFd error_in(pipe_fds[0]);
    UniqueFd error_out(pipe_fds[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return win32_status_from_errno(errno);
    if (pid == 0) {
        auto fail = [&]() {
            const int err = errno;
            [[maybe_unused]] const ssize_t n = ::write(error_out.get(), &err, sizeof err);
            _exit(127);
        };
        ::setsid();
        for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
        sigset_t empty;
        ::sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        // Close-on-exec rather than closed, so the error pipe works until exec.
        if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) fail();
        if (::setgroups(0, nullptr) != 0) fail();
        if (::setresgid(client.gid, 0, 0) != 0) fail();
        if (::setresuid(client.uid, 0, 0) != 0) fail();
        if (::chdir(folder.c_str()) != 0) fail();
        ::execve(argv[0], argv, envp);
        fail();
    }
    error_out.reset();
    // Nothing reaps our children but these pidfds, so the pid is still this child.
    UniqueFd pidfd(remote::open_pidfd(pid));
    int err = 0;
    ssize_t n;
    do {
        n = ::read(error_in.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof err)) {
        int code = 0, value = 0;
        if (pidfd) {
            collect_pidfd(pidfd.get(), true, code, value);
        } else {
            ::waitpid(pid, nullptr, 0);
        }
        return err == 0 ? status::kInternalError : win32_status_from_errno(err);
    }
    if (!pidfd) {
        // The helper runs but cannot be watched: leave it to the reaper.
        ChildReaper::instance().adopt(pid);
        return win32_status_from_errno(errno);
    }
    started.pid = pid;
    started.pidfd = std::move(pidfd);
    return status::kSuccess;
}

namespace {

class Daemon {
public:
    Daemon(const ServiceOptions& options, ConsoleSessions& console, const std::function<bool(uid_t)>& administrator)
        : options_(options) {
        seams_.console = &console;
        seams_.administrator = administrator;
        seams_.launch = [this](const std::string& guid, const PeerCredentials& client, HelperEntry& started) {
            return launch_helper(options_, guid, client, started);
        };
        seams_.wait_readable = [this](int fd, int timeout_ms) { return wait(fd, POLLIN, timeout_ms); };
    }

    int run() {
        const ServiceRegistry registry(options_.root);
        // The run folder: made 0755, or an existing one that only root can change.
        const std::filesystem::path folder = registry.run_folder(Service::input);
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0755) == 0) {
            ::chmod(folder.c_str(), 0755);
        } else if (errno != EEXIST) {
            return fail("Create run folder", win32_status_from_errno(errno));
        }
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            fail("Check run folder", status::kAccessDenied);
            return int(status::kAccessDenied);
        }
        // The pid file's write lock marks the running service for its whole
        // life. The file is opened once: closing any descriptor of it would
        // drop the lock.
        pid_file_.reset(::open(registry.pid_file(Service::input).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!pid_file_) return fail("Open pid file", win32_status_from_errno(errno));
        ::fchmod(pid_file_.get(), 0644);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(pid_file_.get(), F_SETLK, &lock) != 0) {
            if (errno == EAGAIN || errno == EACCES) return fail("Lock pid file (another instance runs)", status::kAlreadyExists);
            return fail("Lock pid file", win32_status_from_errno(errno));
        }
        const std::string pid_text = std::to_string(::getpid()) + "\n";
        if (::ftruncate(pid_file_.get(), 0) != 0 ||
            ::pwrite(pid_file_.get(), pid_text.data(), pid_text.size(), 0) != ssize_t(pid_text.size())) {
            return fail("Write pid file", win32_status_from_errno(errno));
        }

        // Signals: SIGTERM and SIGINT stop; others are ignored.
        sigset_t stop;
        ::sigemptyset(&stop);
        ::sigaddset(&stop, SIGTERM);
        ::sigaddset(&stop, SIGINT);
        ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        for (int s : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) ::signal(s, SIG_IGN);
        signals_.reset(::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!signals_) return fail("Create signal descriptor", win32_status_from_errno(errno));

        // The socket: a stale one removed, then open to every local user.
        const std::string path = registry.socket_path(Service::input).string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return fail("Bind service socket", status::kInvalidParameter);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!listener_) return fail("Create service socket", win32_status_from_errno(errno));
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return fail("Bind service socket", win32_status_from_errno(errno));
        }
        if (::chmod(path.c_str(), 0666) != 0) return fail("Open service socket", win32_status_from_errno(errno));
        if (::listen(listener_.get(), 64) != 0) return fail("Listen on service socket", win32_status_from_errno(errno));
        sd_notify(0, "READY=1");

        while (!stopping_) {
            if (wait(listener_.get(), POLLIN, -1) != 0) continue;
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection) continue;
            serve(connection.get());
        }
        sd_notify(0, "STOPPING=1");
        ::unlink(path.c_str());
        // The helpers keep running: each ends by itself once it sees the
        // service gone. Only their pidfds close here.
        return 0;
    }

private:
    int fail(const char* step, std::uint32_t code) {
        std::fprintf(stderr, "ZeravInput: %s failed (Win32 %u)\n", step, code);
        sd_notifyf(0, "STATUS=%s failed (Win32 %u)", step, code);
        return 1;
    }

    // Waits up to `timeout_ms` (negative: no limit) for `events` on `fd`,
    // reaping every helper that ends meanwhile. 0, 1460, or 995 once a stop
    // signal has arrived.
    std::uint32_t wait(int fd, short events, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        std::vector<pollfd> fds;
        for (;;) {
            if (stopping_) return status::kOperationAborted;
            fds.assign({pollfd{fd, events, 0}, pollfd{signals_.get(), POLLIN, 0}});
            for (int pidfd : registry_.pidfds()) {
                if (pidfd != fd) fds.push_back(pollfd{pidfd, POLLIN, 0});
            }
            int left = -1;
            if (timeout_ms >= 0) {
                left = int(std::max<long long>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
            }
            const int r = ::poll(fds.data(), fds.size(), left);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return status::kOperationAborted;
            if (fds[1].revents != 0) {
                signalfd_siginfo info{};
                [[maybe_unused]] const ssize_t n = ::read(signals_.get(), &info, sizeof info);
                stopping_ = true;
                return status::kOperationAborted;
            }
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents != 0) registry_.reap(fds[i].fd);
            }
            if (fds[0].revents != 0) return status::kSuccess;
            if (r == 0) return status::kTimeout;
        }
    }

    void serve(int connection) {
        PeerCredentials client;
        if (!peer_credentials(connection, client)) client = PeerCredentials{};
        if (wait(connection, POLLIN, options_.read_timeout_ms) != 0) return;
        std::array<std::uint8_t, sizeof(HelperLaunchRequest) + 1> buffer{};
        std::size_t length = 0;
        if (receive_message(connection, buffer, length, 0) != 0) return;
        if (length == 0 || length > sizeof(HelperLaunchRequest)) return;  // disconnect without a reply
        HelperLaunchReply reply;
        if (length < sizeof(HelperLaunchRequest)) {
            reply.status = status::kInvalidData;
        } else {
            try {
                reply.status = handle_launch_request(std::span(buffer.data(), length), client, registry_, options_,
                                                     seams_, reply.helper_pid);
            } catch (const std::exception&) {
                reply.status = status::kInvalidData;
            }
        }
        if (reply.status != 0) reply.helper_pid = 0;
        if (stopping_) return;
        if (!send_reply(connection, record_bytes(reply))) return;
        if (wait(connection, POLLIN, options_.ack_timeout_ms) != 0) return;
        std::array<std::uint8_t, 4> ack{};
        receive_message(connection, ack, length, 0);  // not examined
    }

    bool send_reply(int connection, std::span<const std::uint8_t> bytes) {
        for (;;) {
            const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n == ssize_t(bytes.size())) return true;
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
            if (errno == EAGAIN && wait(connection, POLLOUT, options_.reply_timeout_ms) != 0) return false;
        }
    }

    ServiceOptions options_;
    Seams seams_;
    HelperRegistry registry_;
    UniqueFd pid_file_;
    UniqueFd signals_;
    UniqueFd listener_;
    bool stopping_ = false;
};

}  // namespace

int run_service(const ServiceOptions& options, ConsoleSessions& console,
                const std::function<bool(uid_t)>& administrator) {
    Daemon daemon(options, console, administrator);
    return daemon.run();
}

}  // namespace remote::input::service
