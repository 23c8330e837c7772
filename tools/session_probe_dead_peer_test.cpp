// test-labels: e2e
// A zerav-probe whose peer process is killed (SIGKILL) or stalled (SIGSTOP)
// once the session is connected or active ends "closed" by itself: the
// transport reports the silent peer. Both probes run with a time limit far
// above the wait here, so only that report can end the survivor's session.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/session_probe_test_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using remote::tools::testing::free_port;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

// Safety net against a hang only. The silence limit is 3 s; a peer left to
// the older transport timeouts took 39 s or more.
constexpr auto kEventLimit = 20s;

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
        ::kill(pid_, SIGKILL);
        ::kill(pid_, SIGCONT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reader_.join();
    }
    void signal(int number) { ::kill(pid_, number); }

    // Whether a line with this phase came (within the safety limit).
    bool wait_phase(const std::string& phase) {
        const std::string wanted = "\"phase\":\"" + phase + "\"";
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEventLimit, [&] {
            for (const auto& line : lines_)
                if (line.find(wanted) != std::string::npos) return true;
            return false;
        });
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
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

struct DeadPeerCase {
    const char* name;
    const char* moment;  // "connected" or "active"
    bool kill_host;
    int signal_number;
};

class DeadPeer : public ::testing::TestWithParam<DeadPeerCase> {};

TEST_P(DeadPeer, TheOtherSideEndsClosed) {
    const DeadPeerCase& c = GetParam();
    TempFolder folder;
    const std::string host_profile = folder.path() + "/host";
    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery_port = std::to_string(free_port(SOCK_DGRAM));
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");
    const bool at_active = std::string(c.moment) == "active";

    LiveProbe host({"host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port, "--discovery-port",
                    discovery_port, "--timeout", "600", "--approve", at_active ? "view" : "wait"});
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery_port));
    LiveProbe viewer({"viewer", "--bind", "127.0.0.1", "--profile", folder.path() + "/viewer", "--code", code,
                      "--host", "127.0.0.1", "--port", port, "--discovery-port", discovery_port, "--timeout", "600",
                      "--hold"});
    // The host waits for the moment too; at "connected" it never decides.
    const char* moment = at_active ? "active" : "awaiting_consent";
    ASSERT_TRUE(host.wait_phase(moment)) << host.output();
    ASSERT_TRUE(viewer.wait_phase(c.moment)) << viewer.output();

    LiveProbe& victim = c.kill_host ? host : viewer;
    LiveProbe& survivor = c.kill_host ? viewer : host;
    victim.signal(c.signal_number);
    // The engine prints "closed" for an ended session; a failed one is printed as "failed".
    EXPECT_TRUE(survivor.wait_phase("closed")) << survivor.output();
}

INSTANTIATE_TEST_SUITE_P(
    Probes, DeadPeer,
    ::testing::Values(DeadPeerCase{"HostKilledWhileConnected", "connected", true, SIGKILL},
                      DeadPeerCase{"ViewerStalledWhileConnected", "connected", false, SIGSTOP},
                      DeadPeerCase{"ViewerKilledWhileActive", "active", false, SIGKILL},
                      DeadPeerCase{"HostStalledWhileActive", "active", true, SIGSTOP}),
    [](const ::testing::TestParamInfo<DeadPeerCase>& info) { return std::string(info.param.name); });

}  // namespace
