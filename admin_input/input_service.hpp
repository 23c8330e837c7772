#pragma once
// The administrator input service: a root daemon on
// "/run/zerav-input/Talvo.Zerav.Input.Service.v1" that starts
// zerav_input_helper for the allowed user's main program in the active
// console session, one ZIS1 request per connection, many connections at once.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/ipc.hpp"

namespace remote::input::service {

// Which user sits at the active console session, as seen for a client.
class ConsoleSessions {
public:
    virtual ~ConsoleSessions() = default;
    // 0 and the console session's uid when `client` runs in the active,
    // local session of seat0; 5 otherwise (no session, another session, a
    // remote one, or no logind at all).
    virtual std::uint32_t console_user(pid_t client, uid_t& uid) = 0;
};

// sd-login. Without logind (no /run/systemd/seats) every client gets 5: the
// service cannot tell the console session.
class LogindConsoleSessions : public ConsoleSessions {
public:
    std::uint32_t console_user(pid_t client, uid_t& uid) override;
};

// Root, or a member of the group "sudo" (Debian's administrator group, which
// polkit's default rule names).
bool is_administrator(uid_t uid);

// The helper started for one client: its pid and a pidfd to watch it by.
struct HelperEntry {
    pid_t pid = 0;
    UniqueFd pidfd;
};

// Client pid → its helper. A helper whose pidfd fires is reaped at once.
class HelperRegistry {
public:
    HelperEntry* find(pid_t client);
    void insert(pid_t client, HelperEntry entry);
    // Reaps and forgets the helper behind `pidfd`; false when none is.
    bool reap(int pidfd);
    // Reaps and forgets every helper that has ended.
    void reap_ended();
    std::vector<int> pidfds() const;
    std::size_t size() const { return entries_.size(); }

private:
    std::map<pid_t, HelperEntry> entries_;
};

struct ServiceOptions {
    std::filesystem::path root = "/";    // prefix of /run and /etc
    std::filesystem::path helper;        // the helper program
    std::filesystem::path service_folder;  // the helpers' working folder
    int read_timeout_ms = 2000;
    int reply_timeout_ms = 2000;
    int ack_timeout_ms = 2000;
    int busy_wait_ms = 2000;             // a running helper of the same client: 170 after this
};

// What `handle_launch_request` needs from the system, replaceable in tests.
struct Seams {
    ConsoleSessions* console = nullptr;
    std::function<bool(uid_t)> administrator = is_administrator;
    // Starts the helper for the client (real uid and gid the client's,
    // effective root): 0 and the helper's pid and pidfd, or a status.
    std::function<std::uint32_t(const std::string& guid, const PeerCredentials& client, HelperEntry& started)> launch;
    // Waits up to `timeout_ms` for `fd` (the pidfd of the client's earlier
    // helper) to become readable: 0, 1460, or 995 when the wait was
    // interrupted by a stop. Any other result is passed on as the result of
    // `handle_launch_request`: the daemon's seam never blocks but answers
    // at once, and parks the connection until that helper ends or the
    // connection's own wait has run out, then handles the request again.
    std::function<std::uint32_t(int fd, int timeout_ms)> wait_readable;
};

// The checks of one request in order, then the launch; the status of the
// reply and the helper's pid. `client` is SO_PEERCRED as read at accept.
std::uint32_t handle_launch_request(std::span<const std::uint8_t> request, const PeerCredentials& client,
                                    HelperRegistry& registry, const ServiceOptions& options, Seams& seams,
                                    std::uint32_t& helper_pid);

// fork, drop the child to the client's real uid and gid with root as
// effective and saved ids, and exec the helper with
// [helper, "Talvo.Zerav.Input.{GUID}", client pid, service pid] and only
// PATH in its environment. An exec failure comes back as its status.
std::uint32_t launch_helper(const ServiceOptions& options, const std::string& guid, const PeerCredentials& client,
                            HelperEntry& started);

// The daemon: run folder, pid-file lock, socket, sd_notify, the serving loop
// until SIGTERM or SIGINT. The loop serves every open connection at once,
// each with its own deadlines (request, reply, acknowledgement, and the wait
// for a client's earlier helper); a user holds at most 8 connections and all
// users at most 128, a user over either limit losing its own oldest one. Returns the process exit code (0 after a stop, 1
// after a failure, with "STATUS=" and a line on stderr).
int run_service(const ServiceOptions& options, ConsoleSessions& console,
                const std::function<bool(uid_t)>& administrator = is_administrator);

}  // namespace remote::input::service
