#pragma once
// Helpers for tests that run zerav-probe as separate processes.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace remote::tools::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zerav-probe-test.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct ProbeRun {
    int exit_code = -1;
    std::string output;
    std::vector<nlohmann::json> lines;  // stdout, one JSON object per line

    bool passed(const std::string& phase) const {
        for (const auto& line : lines)
            if (line.value("phase", "") == phase) return true;
        return false;
    }
    const nlohmann::json& phase(const std::string& name) const {
        for (const auto& line : lines)
            if (line.value("phase", "") == name) return line;
        throw std::runtime_error("phase " + name + " not reached:\n" + output);
    }
};

inline std::string shell_quote(const std::string& arg) {
    std::string out = "'";
    for (char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Runs `prefix... zerav-probe args...` and collects its output.
inline ProbeRun run_probe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::string command;
    for (const auto& part : prefix) command += shell_quote(part) + " ";
    command += shell_quote(ZERAV_PROBE);
    for (const auto& arg : args) command += " " + shell_quote(arg);
    command += " 2>&1";
    ProbeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, got);
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.front() == '{') run.lines.push_back(nlohmann::json::parse(line));
    }
    if (run.lines.empty()) run.lines.push_back(nlohmann::json::object());
    return run;
}

// One zerav-probe process whose standard output is read line by line.
class LiveProbe {
public:
    explicit LiveProbe(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> storage = {ZERAV_PROBE};
        storage.insert(storage.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : storage) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, ZERAV_PROBE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("posix_spawn failed");
        }
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }
    ~LiveProbe() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        ::kill(pid_, SIGCONT);
        finish();
    }
    LiveProbe(const LiveProbe&) = delete;
    LiveProbe& operator=(const LiveProbe&) = delete;
    void signal(int number) { ::kill(pid_, number); }

    // Whether a line with this phase came within `limit` (a safety net).
    bool wait_phase(const std::string& phase, std::chrono::milliseconds limit) {
        const std::string wanted = "\"phase\":\"" + phase + "\"";
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_)
                if (line.find(wanted) != std::string::npos) return true;
            return false;
        });
    }
    // The process has closed its output (it has ended).
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Waits for the process to end: its exit code and lines.
    ProbeRun finish() {
        ProbeRun run;
        int status = 0;
        if (!reaped_) {
            ::waitpid(pid_, &status, 0);
            reader_.join();
            reaped_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        run.exit_code = exit_code_;
        run.output = output();
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (!line.empty() && line.front() == '{') run.lines.push_back(nlohmann::json::parse(line));
        if (run.lines.empty()) run.lines.push_back(nlohmann::json::object());
        return run;
    }
    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

private:
    void read_lines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, end));
                }
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_code_ = -1;
    bool ended_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether /proc/net/<table> lists a socket on `port` (TCP: in LISTEN state).
inline bool socket_listed(const char* table, int port, bool tcp) {
    std::ifstream in(std::string("/proc/net/") + table);
    std::string line;
    std::getline(in, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local.size() >= 5 && local.substr(local.size() - 5) == wanted && (!tcp || state == "0A")) return true;
    }
    return false;
}

// Waits (bounded) until a host of this network namespace listens on the
// signaling and discovery ports; connecting to find out would take the host's one viewer.
inline void wait_for_host(int port, int discovery_port) {
    for (int i = 0; i < 500 && !(socket_listed("tcp", port, true) && socket_listed("udp", discovery_port, false)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The same without a time limit: until the host listens or `ended` says the
// host process is gone.
inline void wait_for_host(int port, int discovery_port, const std::function<bool()>& ended) {
    while (!(socket_listed("tcp", port, true) && socket_listed("udp", discovery_port, false)) && !ended())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

inline int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces with 10.213.9.1/24 and 10.213.9.2/24 on a veth pair.
class NamespacePair {
public:
    NamespacePair() : suffix_(std::to_string(::getpid())), host_("zpa" + suffix_), viewer_("zpb" + suffix_) {
        ok_ = sh("ip netns add " + host_) == 0 && sh("ip netns add " + viewer_) == 0 &&
              sh("ip link add za" + suffix_ + " netns " + host_ + " type veth peer name zb" + suffix_ + " netns " +
                 viewer_) == 0 &&
              sh("ip -n " + host_ + " addr add 10.213.9.1/24 broadcast 10.213.9.255 dev za" + suffix_) == 0 &&
              sh("ip -n " + viewer_ + " addr add 10.213.9.2/24 broadcast 10.213.9.255 dev zb" + suffix_) == 0 &&
              sh("ip -n " + host_ + " link set za" + suffix_ + " up") == 0 &&
              sh("ip -n " + viewer_ + " link set zb" + suffix_ + " up") == 0 &&
              sh("ip -n " + host_ + " link set lo up") == 0 && sh("ip -n " + viewer_ + " link set lo up") == 0;
        // The veth carrier comes up shortly after the links are set up; until
        // then the interfaces are not running and no LAN address qualifies.
        for (int i = 0; ok_ && i < 250; ++i) {
            if (sh("ip -n " + host_ + " link show za" + suffix_ + " | grep -q 'state UP'") == 0 &&
                sh("ip -n " + viewer_ + " link show zb" + suffix_ + " | grep -q 'state UP'") == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok_ = false;
    }
    ~NamespacePair() {
        sh("ip netns delete " + host_);
        sh("ip netns delete " + viewer_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> in_host() const { return {"ip", "netns", "exec", host_}; }
    std::vector<std::string> in_viewer() const { return {"ip", "netns", "exec", viewer_}; }

private:
    std::string suffix_, host_, viewer_;
    bool ok_ = false;
};

}  // namespace remote::tools::testing
