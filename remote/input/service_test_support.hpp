#pragma once
// Test support: a service root folder under /tmp and stand-in service
// processes (forked) that hold the pid-file lock and serve the socket as a
// test scripts them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/input/service_registry.hpp"
#include "testing/temp_folder.hpp"

namespace remote::input::testing {

// Lower-case hexadecimal of bytes, as the stand-ins report them.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char d[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(d, sizeof d, "%02x", b);
        out += d;
    }
    return out;
}

class ServiceRoot {
public:
    ServiceRoot() { ::chmod(root_.c_str(), 0755); }
    const std::filesystem::path& path() const { return root_; }
    ServiceRegistry registry() const { return ServiceRegistry(root_); }

    void install(Service service, bool under_usr = false) {
        const std::filesystem::path folder = root_ / (under_usr ? "usr/lib/systemd/system" : "etc/systemd/system");
        std::filesystem::create_directories(folder);
        std::ofstream(folder / service_paths(service).unit) << "[Service]\n";
        std::filesystem::create_directories(registry().run_folder(service));
        ::chmod(registry().run_folder(service).c_str(), 0755);
    }

    void allow(const std::string& content, mode_t mode = 0644) {
        const std::filesystem::path path = allowed_user_path(root_);
        std::filesystem::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        std::ofstream(path, std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
    }

private:
    test_support::TempFolder temp_{"service-root"};
    std::filesystem::path root_ = temp_.path();
};

// What a stand-in server does with one connection.
struct Script {
    bool hold_lock = true;                           // take the pid file's write lock
    bool serve = true;                               // bind and serve the socket
    std::optional<std::vector<std::uint8_t>> reply;  // nothing: stay silent until the client leaves
    bool accept = true;                              // false: listen, never accept (the backlog fills)
};

// A forked stand-in service. Its report (read by `report()`) is the hex of
// the request it received, then " ack:" and the hex of the acknowledgement
// (empty when none came).
class StandInService {
public:
    StandInService(const ServiceRegistry& registry, Service service, Script script) {
        int ready[2];
        int report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(report[0]);
            run(registry, service, script, ready[1], report[1]);
            _exit(0);
        }
        ::close(ready[1]);
        ::close(report[1]);
        report_fd_ = report[0];
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
    }
    ~StandInService() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(report_fd_);
    }
    pid_t pid() const { return pid_; }

    // Ends the stand-in's wait and returns what it received.
    std::string report() {
        std::string out;
        char buffer[512];
        pollfd p{report_fd_, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0) {
            const ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
        return out;
    }

private:
    static void run(const ServiceRegistry& registry, Service service, const Script& script, int ready, int report) {
        if (script.hold_lock) {
            const int fd = ::open(registry.pid_file(service).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
        }
        int listener = -1;
        if (script.serve) {
            const std::string path = registry.socket_path(service).string();
            ::unlink(path.c_str());
            listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 4) != 0) {
                _exit(1);
            }
        }
        [[maybe_unused]] ssize_t n = ::write(ready, "r", 1);
        if (!script.serve || !script.accept) {
            ::pause();
            _exit(0);
        }
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::array<std::uint8_t, 256> buffer{};
        pollfd p{connection, POLLIN, 0};
        std::string out;
        if (::poll(&p, 1, 5000) > 0) {
            const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) out = hex(std::span(buffer.data(), std::size_t(got)));
        }
        if (script.reply) {
            ::send(connection, script.reply->data(), script.reply->size(), MSG_NOSIGNAL);
            out += " ack:";
            if (::poll(&p, 1, 1000) > 0) {
                const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) out += hex(std::span(buffer.data(), std::size_t(got)));
            }
        } else {
            pollfd hang{connection, POLLRDHUP, 0};
            ::poll(&hang, 1, 5000);
        }
        n = ::write(report, out.data(), out.size());
        ::close(report);
        ::pause();
    }

    pid_t pid_ = -1;
    int report_fd_ = -1;
};

// Connects to `socket` without blocking until the listener's backlog is full
// (connect fails with EAGAIN); the connections made on the way, or empty when
// the backlog never filled within `limit` connections.
inline std::vector<int> fill_backlog(const std::filesystem::path& socket, int limit = 4096) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    std::vector<int> held;
    for (int i = 0; i < limit; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            held.push_back(fd);
            continue;
        }
        const int err = errno;
        ::close(fd);
        if (err == EAGAIN) return held;
        break;
    }
    for (int fd : held) ::close(fd);
    return {};
}

template <class Record>
std::vector<std::uint8_t> bytes_of(const Record& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
    return std::vector<std::uint8_t>(p, p + sizeof(Record));
}

}  // namespace remote::input::testing
