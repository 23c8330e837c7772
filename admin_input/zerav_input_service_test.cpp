// test-labels: x11 root
// The administrator input service as real root processes: the daemon
// ZeravInput under a test root, and the harness (the same code with a
// scripted console session and administrator rule) for the request checks,
// the launch of real helpers and their registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_input/service_test_support.hpp"
#include "admin_input/test_process.hpp"
#include "remote/input/service_clients.hpp"
#include "remote/input/service_registry.hpp"
#include "remote/input/service_test_support.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::testing;
namespace fs = std::filesystem;

constexpr const char* kGuid = "{0123ABCD-4567-89EF-ABCD-0123456789AB}";

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "Name:" field of /proc/<pid>/status, blanks as they are.
std::string status_field(pid_t pid, const std::string& name) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return {};
}

// Whether `pid` is gone (reaped), waiting for that; the bound is only for a
// process that stays.
bool gone(pid_t pid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!status_field(pid, "State").empty()) {
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service's tests run as root";
        root = std::make_unique<ServiceRoot>();
        root->install(Service::input);
        fs::remove(root->registry().run_folder(Service::input));  // the service makes it
        root->allow("0\n");
        notify = std::make_unique<NotifySocket>(root->path() / "notify");
    }
    void TearDown() override {
        service.reset();
        notify.reset();
        root.reset();
    }
    fs::path socket() const { return root->registry().socket_path(Service::input); }

    // Starts a program of the service and waits for READY=1.
    void start(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--root", root->path().string()});
        service = std::make_unique<Process>(args, std::vector<std::string>{notify->env()});
        ASSERT_EQ(notify->next(), "READY=1");
        ASSERT_TRUE(fs::exists(socket())) << "READY=1 before the socket exists";
    }
    void start_harness(std::vector<std::string> args) {
        args.insert(args.begin(), ZERAV_INPUT_SERVICE_HARNESS);
        start(args);
    }

    std::unique_ptr<ServiceRoot> root;
    std::unique_ptr<NotifySocket> notify;
    std::unique_ptr<Process> service;
};

TEST_F(ServiceTest, DaemonLifecycle) {
    start({ZERAV_INPUT_SERVICE});
    pid_t pid = 0;
    EXPECT_EQ(root->registry().query(Service::input, pid), 0u);
    EXPECT_EQ(pid, service->pid());
    struct stat st {};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(::stat(root->registry().run_folder(Service::input).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    Process second({ZERAV_INPUT_SERVICE, "--root", root->path().string()}, {});
    EXPECT_EQ(second.wait(), 1) << "a second instance";
    EXPECT_EQ(root->registry().query(Service::input, pid), 0u);
    EXPECT_EQ(pid, service->pid());

    // Without logind the console session cannot be told: every request is refused.
    pid_t helper = 0;
    EXPECT_EQ(request_helper_from_service(kGuid, helper, input_service_endpoint(root->path())), 5u);

    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    EXPECT_EQ(notify->next(), "STOPPING=1");
}

TEST_F(ServiceTest, RunFolderOfAnotherOwnerIsRefused) {
    const fs::path folder = root->registry().run_folder(Service::input);
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    Process daemon({ZERAV_INPUT_SERVICE, "--root", root->path().string()}, {});
    EXPECT_EQ(daemon.wait(), 5);
}

TEST_F(ServiceTest, RequestFormAndConnections) {
    start_harness({"--no-console", "--timeout-ms", "200"});
    std::vector<std::uint8_t> request = launch_request_bytes(kGuid);
    std::vector<std::uint8_t> short_request(request.begin(), request.end() - 1);
    std::vector<std::uint8_t> long_request = request;
    long_request.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Outcome outcome;
        std::uint32_t status;
    } cases[] = {
        {"83 bytes", short_request, Outcome::reply, 13},
        {"85 bytes", long_request, Outcome::closed, 0},
        {"0 bytes", {}, Outcome::closed, 0},
        {"well-formed, no console session", request, Outcome::reply, 5},
        {"lower case", launch_request_bytes("{0123abcd-4567-89ef-abcd-0123456789ab}"), Outcome::reply, 5},
        {"without braces", launch_request_bytes("00123ABCD-4567-89EF-ABCD-0123456789AB0"), Outcome::reply, 13},
        {"a missing dash", launch_request_bytes("{0123ABCD-4567089EF-ABCD-0123456789AB}"), Outcome::reply, 13},
    };
    for (const Case& c : cases) {
        const Exchange e = exchange(socket(), c.bytes);
        EXPECT_EQ(e.outcome, c.outcome) << c.name;
        if (c.outcome == Outcome::reply) {
            EXPECT_EQ(e.length, 12u) << c.name;
            EXPECT_EQ(e.reply.status, c.status) << c.name;
            EXPECT_EQ(e.reply.helper_pid, 0u) << c.name;
        }
    }
    HelperLaunchRequest unterminated = make_launch_request(kGuid);
    unterminated.terminator = u'x';
    const auto bytes = record_bytes(unterminated);
    EXPECT_EQ(exchange(socket(), {bytes.begin(), bytes.end()}).reply.status, 13u) << "followed by anything but NUL";

    // A silent client is dropped after the limit, and the next one is served.
    const int silent = connect_service(socket());
    ASSERT_GE(silent, 0);
    EXPECT_EQ(exchange(socket(), request).reply.status, 5u);
    pollfd p{silent, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "the silent client was not dropped";
    ::close(silent);

    // A client that leaves before its reply: the next one is served.
    const int leaving = connect_service(socket());
    ASSERT_EQ(::send(leaving, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    ::close(leaving);
    EXPECT_EQ(exchange(socket(), request).reply.status, 5u);

    // A burst: every connection gets its answer, one after another. Each
    // client says it sends no acknowledgement, so none is waited for.
    std::vector<int> burst;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_service(socket());
        if (fd < 0) break;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        burst.push_back(fd);
    }
    EXPECT_EQ(burst.size(), 200u);
    int answered = 0;
    for (int fd : burst) {
        pollfd r{fd, POLLIN, 0};
        HelperLaunchReply reply{};
        if (::poll(&r, 1, 10000) == 1 && ::recv(fd, &reply, sizeof reply, 0) == ssize_t(sizeof reply) &&
            reply.status == 5) {
            ++answered;
        }
        ::close(fd);
    }
    EXPECT_EQ(answered, 200);
}

TEST_F(ServiceTest, ClientChecks) {
    struct Case {
        const char* name;
        std::vector<std::string> harness;
        std::string allowed;  // empty: missing
        int shape;            // 0 file, 1 owned by 65534, 2 group-writable, 3 symlink
        uid_t client;
        std::uint32_t status;
    } cases[] = {
        {"uid 65534 not allowed", {"--console-uid", "65534", "--admin-uid", "65534"}, "0\n", 0, 65534, 5},
        {"allowed user missing", {"--console-uid", "0", "--admin-uid", "0"}, "", 0, 0, 2},
        {"allowed user of 369 bytes", {"--console-uid", "0", "--admin-uid", "0"}, std::string(369, '0'), 0, 0, 234},
        {"allowed user abc", {"--console-uid", "0", "--admin-uid", "0"}, "abc", 0, 0, 1337},
        {"allowed user owned by 65534", {"--console-uid", "0", "--admin-uid", "0"}, "0\n", 1, 0, 5},
        {"allowed user group-writable", {"--console-uid", "0", "--admin-uid", "0"}, "0\n", 2, 0, 5},
        {"allowed user a symlink", {"--console-uid", "0", "--admin-uid", "0"}, "0\n", 3, 0, 5},
        {"no console session", {"--no-console", "--admin-uid", "0"}, "0\n", 0, 0, 5},
        {"console of another user", {"--console-uid", "1234", "--admin-uid", "0"}, "0\n", 0, 0, 5},
        {"not an administrator", {"--console-uid", "0", "--admin-uid", "4321"}, "0\n", 0, 0, 740},
    };
    for (const Case& c : cases) {
        const fs::path allowed = allowed_user_path(root->path());
        fs::remove(allowed);
        fs::remove(allowed.parent_path() / "real");
        if (!c.allowed.empty()) root->allow(c.allowed, c.shape == 2 ? 0664 : 0644);
        if (c.shape == 1) {
            ASSERT_EQ(::chown(allowed.c_str(), 65534, 65534), 0);
        }
        if (c.shape == 3) {
            fs::rename(allowed, allowed.parent_path() / "real");
            fs::create_symlink(allowed.parent_path() / "real", allowed);
        }
        start_harness(c.harness);
        const Exchange e = c.client == 0 ? exchange(socket(), launch_request_bytes(kGuid))
                                         : exchange_as(c.client, socket(), launch_request_bytes(kGuid));
        EXPECT_EQ(e.outcome, Outcome::reply) << c.name;
        EXPECT_EQ(e.reply.status, c.status) << c.name;
        ::kill(service->pid(), SIGTERM);
        EXPECT_EQ(service->wait(), 0) << c.name;
        EXPECT_EQ(notify->next(), "STOPPING=1");
        service.reset();
    }
}

TEST_F(ServiceTest, ClientThatLeftGetsNoHelper) {
    start_harness({"--console-uid", "0", "--admin-uid", "0"});
    // The connecting process ends before its request is read: the socket
    // still names it, but it is gone.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket().c_str());
        _exit(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const Exchange e = exchange_on(fd, launch_request_bytes(kGuid));
    ::close(fd);
    EXPECT_EQ(e.outcome, Outcome::reply);
    EXPECT_NE(e.reply.status, 0u);
    EXPECT_EQ(e.reply.helper_pid, 0u);
}

TEST_F(ServiceTest, FullBacklogIsReportedBusy) {
    start_harness({"--no-console"});
    // The service queues as many connections as the system lets a listener
    // queue; holding them all takes more descriptors than a test usually may.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit raised{std::max<rlim_t>(files.rlim_cur, 16384), std::max<rlim_t>(files.rlim_max, 16384)};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    struct Restore {
        rlimit files;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &files); }
    } restore{files};
    std::size_t system_limit = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_limit;

    // A service that takes no connections (here: stopped) until its listen
    // backlog is full: the client, having tried again until its reply
    // time-out, hears "busy", not "denied".
    ASSERT_EQ(::kill(service->pid(), SIGSTOP), 0);
    int state = 0;
    ASSERT_EQ(::waitpid(service->pid(), &state, WUNTRACED), service->pid());
    ASSERT_TRUE(WIFSTOPPED(state));
    const std::vector<int> held = fill_backlog(socket(), 16000);
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.size(), std::min<std::size_t>(SOMAXCONN, system_limit) + 1) << "the backlog is the longest allowed";
    ServiceEndpoint short_wait = input_service_endpoint(root->path());
    short_wait.reply_timeout_ms = 200;
    pid_t helper = -1;
    EXPECT_EQ(request_helper_from_service(kGuid, helper, short_wait), 170u);
    EXPECT_EQ(helper, 0);

    // A client that finds the backlog full keeps trying within its reply
    // time-out, and is answered once the service takes connections again.
    auto waiting = std::async(std::launch::async, [this] {
        pid_t pid = -1;
        return request_helper_from_service(kGuid, pid, input_service_endpoint(root->path()));
    });

    // Each queued connection carries a request; once the service runs again
    // every one of them is answered, all from one user, then a new client.
    const std::vector<std::uint8_t> request = launch_request_bytes(kGuid);
    for (int fd : held) {
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        ::shutdown(fd, SHUT_WR);
    }
    ASSERT_EQ(::kill(service->pid(), SIGCONT), 0);
    std::size_t answered = 0;
    for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        HelperLaunchReply reply{};
        if (::poll(&p, 1, 10000) == 1 && ::recv(fd, &reply, sizeof reply, 0) == ssize_t(sizeof reply) &&
            reply.status == 5) {
            ++answered;
        }
        ::close(fd);
    }
    EXPECT_EQ(answered, held.size());
    EXPECT_EQ(waiting.get(), 5u) << "the waiting client was turned away";
    EXPECT_EQ(request_helper_from_service(kGuid, helper, input_service_endpoint(root->path())), 5u);
}

// The number of descriptors `pid` holds.
std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Unprivileged users (uid 65534) connect and close without blocking as fast
// as they can, each loop in its own process, while the administrator asks
// the service for helpers. Every request of the administrator is answered
// (here 5: there is no console session), none is turned away as busy, and
// the descriptors of the service and of the client stay bounded.
TEST_F(ServiceTest, AdministratorIsAnsweredThroughAConnectFlood) {
    start_harness({"--no-console"});
    constexpr int kLoops = 12;
    constexpr int kAskers = 4;
    constexpr int kRequests = 100;
    int ready[2], stop[2], counts[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(counts, O_CLOEXEC), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket().c_str());
    // The loops end with the test, also when it stops early.
    struct Loops {
        std::vector<pid_t> pids;
        ~Loops() {
            for (pid_t pid : pids) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } loops;
    for (int i = 0; i < kLoops; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(counts[0]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                _exit(1);
            }
            long connected = 0;
            long full = 0;
            for (long attempt = 0;; ++attempt) {
                const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    ++connected;
                } else if (errno == EAGAIN) {
                    ++full;
                }
                ::close(fd);
                if (attempt == 1000) {
                    [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
                }
                if (attempt % 256 == 0) {
                    pollfd p{stop[0], POLLIN, 0};
                    if (::poll(&p, 1, 0) == 1) break;
                }
            }
            const long report[2] = {connected, full};
            [[maybe_unused]] const ssize_t n = ::write(counts[1], report, sizeof report);
            _exit(0);
        }
        loops.pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    ::close(counts[1]);
    for (int i = 0; i < kLoops; ++i) {
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "a loop of uid 65534 did not start";
    }

    // The requests go four at a time: each waits behind a full backlog of
    // the loops' connections, and the administrator keeps within the 8
    // connections one user may hold.
    const std::size_t own_before = open_descriptors(::getpid());
    std::atomic<std::size_t> service_most{0};
    std::atomic<int> answered{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < kAskers; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < kRequests / kAskers; ++i) {
                pid_t helper = -1;
                const std::uint32_t status =
                    request_helper_from_service(kGuid, helper, input_service_endpoint(root->path()));
                if (status == 5) ++answered;
                if (status == 170) ++busy;
                const std::size_t open = open_descriptors(service->pid());
                std::size_t most = service_most.load();
                while (open > most && !service_most.compare_exchange_weak(most, open)) {}
            }
        });
    }
    for (std::thread& asker : askers) asker.join();
    EXPECT_EQ(open_descriptors(::getpid()), own_before) << "the client left descriptors open";

    ::close(stop[1]);
    long connected = 0;
    long full = 0;
    for (int i = 0; i < kLoops; ++i) {
        long report[2] = {0, 0};
        if (::read(counts[0], report, sizeof report) == ssize_t(sizeof report)) {
            connected += report[0];
            full += report[1];
        }
    }
    for (pid_t pid : loops.pids) EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    loops.pids.clear();
    ::close(ready[0]);
    ::close(counts[0]);
    EXPECT_EQ(answered.load(), kRequests)
        << busy.load() << " busy; the loops connected " << connected << " times and found the "
        << "backlog full " << full << " times";
    EXPECT_EQ(busy.load(), 0);
    // Its own few descriptors and the bounded connections (128 in all).
    EXPECT_LE(service_most.load(), 128u + 16u);
    EXPECT_EQ(exchange(socket(), launch_request_bytes(kGuid)).reply.status, 5u) << "the service serves on";
}

class ServiceWithDisplay : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        x = std::make_unique<remote::media::testing::PrivateXServer>(1024, 768);
        runtime = root->path() / "home-run";
        fs::create_directory(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        ::chmod(runtime.c_str(), 0700);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // helpers left by the service become ours
    }
    void TearDown() override {
        ServiceTest::TearDown();
        x.reset();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    std::vector<std::string> owner_env() const {
        return {"PATH=/usr/bin:/bin", "DISPLAY=" + x->display(), "XDG_RUNTIME_DIR=" + runtime.string()};
    }
    std::unique_ptr<remote::media::testing::PrivateXServer> x;
    fs::path runtime;
};

std::vector<std::string> cmdline(pid_t pid) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\0', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST_F(ServiceWithDisplay, StartsHelpersForTheConsoleUser) {
    root->allow("65534\n");
    start_harness({"--console-uid", "65534", "--admin-uid", "65534"});

    // The probe as the console user: one heartbeat through a service-started helper.
    Process probe({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZERAV_PROBE, "admin-helper",
                   "--launch", "service", "--root", root->path().string()},
                  owner_env());
    const std::string stats = probe.line();
    EXPECT_TRUE(stats.starts_with("{\"armed\":1,")) << stats;
    EXPECT_EQ(probe.wait(), 0);

    Process owner({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ADMIN_OWNER_STANDIN,
                   "service", root->path().string()},
                  owner_env());
    const std::string connected = owner.line();
    ASSERT_TRUE(connected.starts_with("connected ")) << connected;
    const pid_t helper = std::stoi(connected.substr(10));
    EXPECT_EQ(status_field(helper, "PPid"), std::to_string(service->pid()));
    EXPECT_EQ(status_field(helper, "Uid"), "65534\t65534\t65534\t65534");
    const std::vector<std::string> argv = cmdline(helper);
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0], (fs::path(ZERAV_INPUT_SERVICE_HARNESS).parent_path() / "zerav_input_helper").string());
    EXPECT_TRUE(argv[1].starts_with("Talvo.Zerav.Input.{") && is_helper_guid(argv[1].substr(18))) << argv[1];
    EXPECT_EQ(argv[2], std::to_string(owner.pid()));
    EXPECT_EQ(argv[3], std::to_string(service->pid()));
    EXPECT_TRUE(owner.ask("event 6 0 0 0 0 0").starts_with("ok 1 ")) << "the helper answers a heartbeat";

    // A second request while it runs: 170 after the wait, told as a busy service.
    EXPECT_EQ(owner.ask("again"),
              "failed 관리자 입력 서비스가 다른 요청을 처리하고 있습니다. 잠시 후 다시 시도해 주세요. (오류 코드 170)");
    // Once it has ended, it is reaped at once, and the next request gets a new helper.
    EXPECT_EQ(owner.ask("drop"), "dropped");
    EXPECT_TRUE(gone(helper)) << "the ended helper stayed a zombie";
    const std::string again = owner.ask("again");
    ASSERT_TRUE(again.starts_with("connected ")) << again;
    const pid_t second = std::stoi(again.substr(10));
    EXPECT_NE(second, helper);

    // SIGTERM with a helper running: the service exits 0, the helper ends by itself.
    ::kill(service->pid(), SIGTERM);
    EXPECT_EQ(service->wait(), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second) << "the helper was not left to us";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Another user (65534) holds 60 idle connections while the administrator's
// main program has a helper started through the service: the launch succeeds,
// and the service keeps at most 8 of that user's connections.
TEST_F(ServiceWithDisplay, IdleConnectionsOfAnotherUserDoNotHoldUpALaunch) {
    start_harness({"--console-uid", "0", "--admin-uid", "0", "--timeout-ms", "2000"});
    constexpr int kIdle = 60;
    int ready[2], ask[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ask, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(ask[1]);
        int made = 0;
        std::vector<int> held;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            for (int i = 0; i < kIdle; ++i) {
                const int fd = connect_service(socket());
                if (fd < 0) break;
                held.push_back(fd);
            }
            made = int(held.size());
        }
        [[maybe_unused]] ssize_t n = ::write(ready[1], &made, sizeof made);
        char byte;
        if (::read(ask[0], &byte, 1) == 1) {
            // How many of them the service has closed by now.
            int closed = 0;
            for (int fd : held) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) ++closed;
            }
            n = ::write(ready[1], &closed, sizeof closed);
            n = ::read(ask[0], &byte, 1);  // until the test is done
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(ask[0]);
    int made = 0;
    ASSERT_EQ(::read(ready[0], &made, sizeof made), ssize_t(sizeof made));
    ASSERT_EQ(made, kIdle) << "uid 65534 could not open its connections";

    const fs::path own_runtime = root->path() / "root-run";
    fs::create_directory(own_runtime);
    fs::permissions(own_runtime, fs::perms::owner_all);
    Process owner({ADMIN_OWNER_STANDIN, "service", root->path().string()},
                  {"PATH=/usr/bin:/bin", "DISPLAY=" + x->display(), "XDG_RUNTIME_DIR=" + own_runtime.string()});
    const std::string connected = owner.line();
    EXPECT_TRUE(connected.starts_with("connected ")) << connected;
    if (connected.starts_with("connected ")) {
        EXPECT_TRUE(owner.ask("event 6 0 0 0 0 0").starts_with("ok 1 ")) << "the helper answers a heartbeat";
    }
    // The service took the other user's connections in order before the
    // administrator's, closing the oldest beyond that user's 8.
    ASSERT_EQ(::write(ask[1], "?", 1), 1);
    int closed = 0;
    ASSERT_EQ(::read(ready[0], &closed, sizeof closed), ssize_t(sizeof closed));
    EXPECT_GE(closed, kIdle - 8);
    owner.say("quit");
    EXPECT_EQ(owner.wait(), 0);
    ::close(ask[1]);
    ::close(ready[0]);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
}

}  // namespace
