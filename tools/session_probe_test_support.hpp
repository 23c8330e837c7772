#pragma once
// Helpers for tests that run zerav-probe as separate processes.

#include <netinet/in.h>
#include <signal.h>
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
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "testing/child_process.hpp"
#include "testing/loopback_port.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_programs.hpp"

namespace remote::tools::testing {

using test_support::ProbeRun;
using test_support::TempFolder;

// Points DISPLAY, for the probes this test program starts, at an X server of
// the program's own (started once, ended with the program): other tests
// change the monitors of the display scripts/test-env shares while they run,
// which a host's display enumeration can meet ("Cannot enumerate attached
// displays").
inline void use_own_display() {
    static media::testing::PrivateXServer desk(1280, 720);
    ::setenv("DISPLAY", desk.display().c_str(), 1);
}

// Runs `prefix... program args...` (zerav-probe unless told) and collects
// its output.
inline ProbeRun run_probe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                          const std::string& program = ZERAV_PROBE) {
    return test_support::run_probe(program, args, prefix);
}

// One zerav-probe process (or another program) whose standard output is
// read line by line.
class LiveProbe {
public:
    // `prefix` runs before the probe (ip netns exec NAME, say).
    explicit LiveProbe(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
                       const std::string& program = ZERAV_PROBE)
        : child_(command(args, prefix, program), options(!prefix.empty())) {
        reader_ = std::thread([this] { read_lines(); });
    }
    ~LiveProbe() {
        if (!reaped_) {
            child_.signal(SIGKILL);
            child_.signal(SIGCONT);
            finish();
        }
    }
    LiveProbe(const LiveProbe&) = delete;
    LiveProbe& operator=(const LiveProbe&) = delete;
    void signal(int number) { child_.signal(number); }

    // Whether a line with this phase came within `limit` (a safety net).
    bool wait_phase(const std::string& phase, std::chrono::milliseconds limit) {
        return wait_text("\"phase\":\"" + phase + "\"", limit);
    }
    // Whether a line containing `wanted` came before the process ended and
    // within `limit` (a safety net).
    bool wait_text(const std::string& wanted, std::chrono::milliseconds limit) {
        const auto seen = [&] {
            for (const auto& line : lines_)
                if (line.find(wanted) != std::string::npos) return true;
            return false;
        };
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return ended_ || seen(); });
        return seen();
    }
    // The process has closed its output (it has ended).
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Whether the process closed its output within `limit` (a safety net).
    bool wait_end(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_; });
    }
    // Waits for the process to end: its exit code and lines.
    ProbeRun finish() {
        if (!reaped_) {
            const int code = child_.wait();
            reader_.join();
            reaped_ = true;
            exit_code_ = code < 1000 ? code : -1;
        }
        ProbeRun run;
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
    static std::vector<std::string> command(const std::vector<std::string>& args,
                                            const std::vector<std::string>& prefix, const std::string& program) {
        std::vector<std::string> argv = prefix;
        argv.push_back(program);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    // A prefix is a program found on PATH.
    static test_support::ChildOptions options(bool search_path) {
        test_support::ChildOptions o;
        o.search_path = search_path;
        o.output = test_support::ChildOptions::Stream::pipe;
        o.errors = test_support::ChildOptions::Stream::discard;
        return o;
    }
    void read_lines() {
        while (std::optional<std::string> line = child_.read_line()) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(*line));
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    test_support::ChildProcess child_;
    bool reaped_ = false;
    int exit_code_ = -1;
    bool ended_ = false;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A port on 127.0.0.1 that was free a moment ago (see free_loopback_port).
inline int free_port(int type) { return test_support::free_loopback_port(type); }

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
