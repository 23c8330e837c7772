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

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <optional>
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

using Clock = std::chrono::steady_clock;

// Open connections are bounded per user and in all, so that no local user can
// keep the service from another by holding connections open.
constexpr std::size_t kMaxConnectionsPerUser = 8;
constexpr std::size_t kMaxConnections = 128;
// Accepts per pass of the loop, so that a flood of new connections cannot
// starve the open ones.
constexpr int kAcceptsPerPass = 32;
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptPause{100};
// The daemon's wait seam never blocks: this result (no status) says the
// client's earlier helper still runs, and the connection then waits for it
// on its own deadline while the others are served.
constexpr std::uint32_t kHelperPending = 0xFFFFFFFFu;

// What a connection waits for: its request, the end of the client's earlier
// helper, room for its reply, its acknowledgement. Each wait has its own
// deadline.
enum class Phase { request, helper, reply, ack };

struct Connection {
    UniqueFd fd;
    PeerCredentials client;
    Phase phase = Phase::request;
    Clock::time_point deadline;
    std::array<std::uint8_t, sizeof(HelperLaunchRequest)> request{};
    std::size_t length = 0;
    HelperLaunchReply reply;
};

std::chrono::milliseconds limit_ms(int ms) { return std::chrono::milliseconds(std::max(ms, 0)); }

class Daemon {
public:
    Daemon(const ServiceOptions& options, ConsoleSessions& console, const std::function<bool(uid_t)>& administrator)
        : options_(options) {
        seams_.console = &console;
        seams_.administrator = administrator;
        seams_.launch = [this](const std::string& guid, const PeerCredentials& client, HelperEntry& started) {
            return launch_helper(options_, guid, client, started);
        };
        seams_.wait_readable = [this](int pidfd, int) -> std::uint32_t {
            if (!pidfd_alive(pidfd)) return status::kSuccess;
            if (current_ != nullptr && current_->phase == Phase::helper && Clock::now() >= current_->deadline) {
                return status::kTimeout;
            }
            return kHelperPending;
        };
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
        pid_file_.reset(
            ::open(registry.pid_file(Service::input).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!pid_file_) return fail("Open pid file", win32_status_from_errno(errno));
        ::fchmod(pid_file_.get(), 0644);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(pid_file_.get(), F_SETLK, &lock) != 0) {
            if (errno == EAGAIN || errno == EACCES)
                return fail("Lock pid file (another instance runs)", status::kAlreadyExists);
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
        // The longest backlog the system allows: a connection of the allowed
        // user waits behind whatever other local users queue up meanwhile.
        if (::listen(listener_.get(), SOMAXCONN) != 0) {
            return fail("Listen on service socket", win32_status_from_errno(errno));
        }
        sd_notify(0, "READY=1");

        while (!stopping_) serve_once();
        connections_.clear();  // a stop answers nobody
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

    static short events_of(Phase phase) {
        switch (phase) {
        case Phase::request:
        case Phase::ack: return POLLIN;
        case Phase::reply: return POLLOUT;
        case Phase::helper: return 0;  // only a hang-up
        }
        return 0;
    }

    // One pass: wait for the first event or deadline of any connection, the
    // listener, a helper's end or a stop signal, and handle what came.
    void serve_once() {
        const std::vector<int> helpers = registry_.pidfds();
        std::vector<pollfd> fds;
        fds.reserve(2 + helpers.size() + connections_.size());
        fds.push_back(pollfd{signals_.get(), POLLIN, 0});
        const bool accepting = !accept_paused_until_ || Clock::now() >= *accept_paused_until_;
        fds.push_back(pollfd{accepting ? listener_.get() : -1, POLLIN, 0});
        for (int pidfd : helpers) fds.push_back(pollfd{pidfd, POLLIN, 0});
        std::vector<Connection*> polled;
        polled.reserve(connections_.size());
        std::optional<Clock::time_point> next;
        if (!accepting) next = *accept_paused_until_;
        for (Connection& c : connections_) {
            fds.push_back(pollfd{c.fd.get(), events_of(c.phase), 0});
            polled.push_back(&c);
            if (!next || c.deadline < *next) next = c.deadline;
        }
        int timeout = -1;
        if (next) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeout = int(std::clamp<long long>(left, 0, 60'000));
        }
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) return;  // EINTR; anything else is retried the same way
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            [[maybe_unused]] const ssize_t n = ::read(signals_.get(), &info, sizeof info);
            stopping_ = true;
            return;
        }
        bool helper_ended = false;
        for (std::size_t i = 0; i < helpers.size(); ++i) {
            if (fds[2 + i].revents != 0) helper_ended = registry_.reap(fds[2 + i].fd) || helper_ended;
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t i = 0; i < polled.size(); ++i) {
            step(*polled[i], fds[2 + helpers.size() + i].revents, helper_ended, now);
        }
        compact();
        if (accepting && fds[1].revents != 0) accept_clients();
    }

    void step(Connection& c, short revents, bool helper_ended, Clock::time_point now) {
        if (c.phase == Phase::helper) {
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                c.fd.reset();  // the client left
            } else if (helper_ended || now >= c.deadline) {
                answer(c);  // again: the checks run anew, the helper wait last
                advance(c);
            }
            return;
        }
        if (revents != 0) advance(c);
        // A new phase has a later deadline; a wait that saw nothing has run out.
        if (c.fd && c.phase != Phase::helper && now >= c.deadline) c.fd.reset();
    }

    // Moves the connection on as far as it goes without waiting.
    void advance(Connection& c) {
        for (;;) {
            if (!c.fd) return;
            switch (c.phase) {
            case Phase::request: {
                std::array<std::uint8_t, sizeof(HelperLaunchRequest) + 1> buffer{};
                const ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                // The end, an error or a message longer than a request:
                // disconnect without a reply.
                if (n <= 0 || std::size_t(n) > sizeof(HelperLaunchRequest)) {
                    c.fd.reset();
                    return;
                }
                c.length = std::size_t(n);
                std::memcpy(c.request.data(), buffer.data(), c.length);
                answer(c);
                break;
            }
            case Phase::helper: return;
            case Phase::reply: {
                const auto bytes = record_bytes(c.reply);
                const ssize_t n = ::send(c.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                if (n != ssize_t(bytes.size())) {
                    c.fd.reset();
                    return;
                }
                c.phase = Phase::ack;
                c.deadline = Clock::now() + limit_ms(options_.ack_timeout_ms);
                break;
            }
            case Phase::ack: {
                std::array<std::uint8_t, 4> ack{};
                const ssize_t n = ::recv(c.fd.get(), ack.data(), ack.size(), MSG_TRUNC | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
                c.fd.reset();  // its content and outcome are not examined
                return;
            }
            }
        }
    }

    // The reply to the request read, or the wait for the client's earlier helper.
    void answer(Connection& c) {
        HelperLaunchReply reply;
        if (c.length < sizeof(HelperLaunchRequest)) {
            reply.status = status::kInvalidData;
        } else {
            current_ = &c;
            try {
                reply.status = handle_launch_request(std::span(c.request.data(), c.length), c.client, registry_,
                                                     options_, seams_, reply.helper_pid);
            } catch (const std::exception&) {
                reply.status = status::kInvalidData;
            }
            current_ = nullptr;
        }
        if (reply.status == kHelperPending) {
            if (c.phase != Phase::helper) {
                c.phase = Phase::helper;
                c.deadline = Clock::now() + limit_ms(options_.busy_wait_ms);
            }
            return;
        }
        if (reply.status != 0) reply.helper_pid = 0;
        c.reply = reply;
        c.phase = Phase::reply;
        c.deadline = Clock::now() + limit_ms(options_.reply_timeout_ms);
    }

    void accept_clients() {
        for (int i = 0; i < kAcceptsPerPass; ++i) {
            UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    accept_paused_until_ = Clock::now() + kAcceptPause;
                }
                return;  // EAGAIN, or a connection that went away: the next pass
            }
            accept_paused_until_.reset();
            Connection c;
            if (!peer_credentials(fd.get(), c.client)) continue;
            c.fd = std::move(fd);
            c.deadline = Clock::now() + limit_ms(options_.read_timeout_ms);
            connections_.push_back(std::move(c));
            Connection& added = connections_.back();
            const uid_t uid = added.client.uid;
            advance(added);  // a request already sent is answered at once
            enforce_limits(uid);
            compact();
        }
    }

    // Over a limit, the user with the most connections (the new one's own
    // user when that user is over the per-user limit) loses its oldest
    // connection, one that waits for its client before one that waits for a
    // helper. Other users' connections are never touched for it.
    void enforce_limits(uid_t newcomer) {
        std::map<uid_t, std::size_t> counts;
        std::size_t total = 0;
        for (const Connection& c : connections_) {
            if (!c.fd) continue;
            ++counts[c.client.uid];
            ++total;
        }
        uid_t victim = newcomer;
        if (counts[newcomer] <= kMaxConnectionsPerUser) {
            if (total <= kMaxConnections) return;
            std::size_t most = 0;
            for (const auto& [uid, count] : counts) {
                if (count > most) {
                    most = count;
                    victim = uid;
                }
            }
        }
        Connection* oldest = nullptr;
        for (Connection& c : connections_) {
            if (!c.fd || c.client.uid != victim) continue;
            if (c.phase != Phase::helper) {
                oldest = &c;
                break;
            }
            if (oldest == nullptr) oldest = &c;
        }
        if (oldest != nullptr) oldest->fd.reset();
    }

    void compact() {
        connections_.remove_if([](const Connection& c) { return !c.fd; });
    }

    ServiceOptions options_;
    Seams seams_;
    HelperRegistry registry_;
    UniqueFd pid_file_;
    UniqueFd signals_;
    UniqueFd listener_;
    std::list<Connection> connections_;  // in the order they were accepted
    Connection* current_ = nullptr;      // the one whose request is being handled
    std::optional<Clock::time_point> accept_paused_until_;
    bool stopping_ = false;
};

}  // namespace

int run_service(const ServiceOptions& options, ConsoleSessions& console,
                const std::function<bool(uid_t)>& administrator) {
    Daemon daemon(options, console, administrator);
    return daemon.run();
}

}  // namespace remote::input::service
