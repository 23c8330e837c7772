// test-labels: x11 root
// zerav_input_helper as a real root process against a private Xvfb: its start
// checks by exit status, end-to-end injection through AdminInputClient,
// hostile requests, the privilege drop, its ends, and the idle rule of the
// request loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_input/input_helper.hpp"
#include "admin_input/test_process.hpp"
#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/ipc.hpp"
#include "remote/input/uinput_backend.hpp"
#include "remote/input/x11_test_window.hpp"
#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"

namespace {

using namespace remote::input;
using remote::input::testing::Process;
using remote::input::testing::Received;
using remote::input::testing::TestWindow;
using remote::input::testing::utf32;
namespace fs = std::filesystem;

std::string hex(const std::string& bytes) {
    std::string out;
    char d[3];
    for (unsigned char c : bytes) {
        std::snprintf(d, sizeof d, "%02x", c);
        out += d;
    }
    return out;
}

template <class Record>
std::string record_hex(const Record& r) {
    return hex(std::string(reinterpret_cast<const char*>(&r), sizeof r));
}

std::string event_hex(RcInputEvent e, std::uint32_t kind = 1) {
    InputHelperRequest r;
    r.kind = kind;
    r.event = e;
    return record_hex(r);
}

class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper's tests run as root";
        ::chmod(dir.c_str(), 0755);
        runtime = dir / "run";
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
    }
    std::vector<std::string> owner_env(const std::string& display = ":0") const {
        return {"PATH=/usr/bin:/bin", "DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=/root"};
    }
    // Runs the helper with `args` and returns its exit code.
    static int run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                          const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> all = prefix;
        all.push_back(ZERAV_INPUT_HELPER);
        all.insert(all.end(), args.begin(), args.end());
        Process p(all, env);
        return p.wait();
    }
    test_support::TempFolder temp_{"zih"};
    std::filesystem::path dir = temp_.path();
    fs::path runtime;
};

const std::string kName = "Talvo.Zerav.Input.{0123ABCD-4567-89EF-ABCD-0123456789AB}";

TEST_F(HelperTest, StartTable) {
    Process owner({ADMIN_OWNER_STANDIN, "idle"}, owner_env());
    ASSERT_EQ(owner.line(), "ready");
    const std::string pid = std::to_string(owner.pid());
    pid_t dead = 0;
    {
        Process gone({"/bin/true"}, {});
        dead = gone.pid();
        gone.wait();
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {"no arguments", {}, 87},
        {"one argument", {kName}, 87},
        {"four arguments", {kName, pid, pid, pid}, 87},
        {"no prefix", {"Zerav.Input.{0123ABCD-4567-89EF-ABCD-0123456789AB}", pid}, 87},
        {"prefix later on", {"x" + kName, pid}, 87},
        {"a slash inside", {"Talvo.Zerav.Input./x", pid}, 87},
        {"101 bytes", {"Talvo.Zerav.Input." + std::string(83, 'A'), pid}, 87},
        {"path too long", {"Talvo.Zerav.Input." + std::string(82, 'A'), pid}, 87},
        {"owner 0", {kName, "0"}, 87},
        {"owner 12x", {kName, "12x"}, 87},
        {"owner -5", {kName, "-5"}, 87},
        {"owner abc", {kName, "abc"}, 13},
        {"owner 99999999999", {kName, "99999999999"}, 13},
        {"watch 0", {kName, pid, "0"}, 87},
        {"a dead owner", {kName, std::to_string(dead)}, 125},
        {"a dead watch", {kName, pid, std::to_string(dead)}, 125},
    };
    for (const Case& c : cases) EXPECT_EQ(run_helper(c.args), c.exit_code) << c.name;

    EXPECT_EQ(run_helper({kName, pid}, {"PKEXEC_UID=65534"}), 5) << "PKEXEC_UID of another user than the owner";

    // A listener at the path that is not the owner.
    const std::string path = (runtime / kName).string();
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(run_helper({kName, pid}), 5) << "a listener that is not the owner";
    ::close(listener);
}

TEST_F(HelperTest, WithoutRootExits124) {
    fs::path own = dir / "nobody";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    ::chmod(own.c_str(), 0700);
    const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> args = as_nobody;
    args.insert(args.end(), {ADMIN_OWNER_STANDIN, "idle"});
    Process owner(args, {"XDG_RUNTIME_DIR=" + own.string()});
    ASSERT_EQ(owner.line(), "ready");
    EXPECT_EQ(run_helper({kName, std::to_string(owner.pid())}, {}, as_nobody), 124);
}

class HelperOnDisplay : public HelperTest {
protected:
    void SetUp() override {
        HelperTest::SetUp();
        if (IsSkipped()) return;
        x = std::make_unique<remote::media::testing::PrivateXServer>(1280, 800);
        window = std::make_unique<TestWindow>(x->display());
        window->take();
    }
    void TearDown() override {
        window.reset();
        x.reset();
        HelperTest::TearDown();
    }
    std::unique_ptr<remote::media::testing::PrivateXServer> x;
    std::unique_ptr<TestWindow> window;
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST_F(HelperOnDisplay, EventsAndTextArriveThroughTheClient) {
    Process owner({ADMIN_OWNER_STANDIN, "client", ZERAV_INPUT_HELPER}, owner_env(x->display()));
    const std::string connected = owner.line();
    ASSERT_TRUE(connected.starts_with("connected ")) << connected;
    std::uint64_t injected = 0;
    auto expect_ok = [&](const std::string& command) {
        const std::vector<std::string> reply = words(owner.ask(command));
        ASSERT_EQ(reply.size(), 9u) << command;
        EXPECT_EQ(reply[0], "ok") << command;
        EXPECT_EQ(reply[1], "1") << command << ": armed";
        const std::uint64_t now = std::stoull(reply[2]);
        EXPECT_GT(now, injected) << command << ": the helper's statistics";
        injected = now;
    };
    expect_ok("event 1 65535 65535 0 0 1");
    auto moved = window->take(XCB_MOTION_NOTIFY);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back().x, 1279);
    EXPECT_EQ(moved.back().y, 799);

    const struct {
        int button;
        std::uint8_t x_button;
    } buttons[] = {{1, 1}, {2, 3}, {3, 2}};
    for (const auto& b : buttons) {
        expect_ok("event 2 32768 32768 " + std::to_string(b.button) + " 1 0");
        expect_ok("event 2 32768 32768 " + std::to_string(b.button) + " 0 0");
        const auto presses = window->take(XCB_BUTTON_PRESS);
        ASSERT_EQ(presses.size(), 1u) << b.button;
        EXPECT_EQ(presses[0].detail, b.x_button);
    }
    expect_ok("event 3 100 100 240 0 0");
    const auto wheel = window->take(XCB_BUTTON_PRESS);
    ASSERT_EQ(wheel.size(), 2u);
    EXPECT_EQ(wheel[0].detail, 4);

    expect_ok("event 4 30 0 1 0 0");
    expect_ok("event 4 30 0 0 0 0");
    const auto keys = window->take();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, XCB_KEY_PRESS);
    EXPECT_EQ(keys[0].detail, 38);
    EXPECT_EQ(keys[1].type, XCB_KEY_RELEASE);

    const std::string text =
        "Hello, World! \xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 caf\xC3\xA9 "
        "\xF0\x9F\x98\x80 \xCE\xB1\xCE\xB2\xCE\xB3 x=1+2?~#\xC3\xB1";
    ASSERT_EQ(utf32(text).size(), 40u);
    expect_ok("text " + hex(text));
    EXPECT_EQ(window->typed(window->take()), utf32(text));
    owner.say("quit");
    EXPECT_EQ(owner.wait(), 0);
}

TEST_F(HelperOnDisplay, HostileRequestsChangeNothing) {
    Process owner({ADMIN_OWNER_STANDIN, "raw", ZERAV_INPUT_HELPER}, owner_env(x->display()));
    ASSERT_TRUE(owner.line().starts_with("socket "));
    ASSERT_TRUE(owner.line().starts_with("helper "));
    ASSERT_EQ(owner.line(), "connected");
    const std::vector<std::string> first = words(owner.ask("send " + event_hex({6, 0, 0, 0, 0})));
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[1], "64");
    EXPECT_EQ(first[2], "0");
    window->take();

    InputHelperRequest text;
    text.kind = 2;
    text.text_length = 0;
    InputHelperRequest long_text = text;
    long_text.text_length = 4097;
    InputHelperRequest release_with_text;
    release_with_text.kind = 3;
    release_with_text.text_length = 1;
    InputHelperRequest kind5;
    kind5.kind = 5;
    struct Case {
        const char* name;
        std::string hex;
    } cases[] = {
        {"4000 bytes", event_hex({1, 10, 10, 0, 0}).substr(0, 8000)},
        {"type 7", event_hex({7, 1, 0, 0, 0})},
        {"text of length 0", record_hex(text)},
        {"text of length 4097", record_hex(long_text)},
        {"release with length 1", record_hex(release_with_text)},
        {"kind 5", record_hex(kind5)},
        {"wheel 12001", event_hex({3, 10, 10, 12001, 0})},
        {"key repeat 33", event_hex({4, 30, 0, 1, 33})},
    };
    for (const Case& c : cases) EXPECT_EQ(owner.ask("send " + c.hex), "reply 64 13 0 0") << c.name;
    EXPECT_TRUE(window->take().empty());
    const std::vector<std::string> again = words(owner.ask("send " + event_hex({6, 0, 0, 0, 0})));
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[4], first[4]) << "statistics moved";

    EXPECT_EQ(owner.ask("send " + event_hex({6, 0, 0, 0, 0}) + "00"), "closed") << "4129 bytes";
    EXPECT_EQ(owner.ask("wait"), "exit 0");

    Process second({ADMIN_OWNER_STANDIN, "raw", ZERAV_INPUT_HELPER}, owner_env(x->display()));
    second.line();
    second.line();
    ASSERT_EQ(second.line(), "connected");
    EXPECT_EQ(second.ask("send "), "closed") << "zero bytes";
    EXPECT_EQ(second.ask("wait"), "exit 0");
}

TEST_F(HelperOnDisplay, DropsToTheOwner) {
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    Process owner({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--groups=100", ADMIN_OWNER_STANDIN, "raw"},
                  owner_env(x->display()));
    const std::string socket = owner.line();
    ASSERT_TRUE(socket.starts_with("socket ")) << socket;
    Process helper({ZERAV_INPUT_HELPER, socket.substr(7), std::to_string(owner.pid())}, {"PKEXEC_UID=65534"});
    ASSERT_EQ(owner.line(), "connected");

    std::ifstream in("/proc/" + std::to_string(helper.pid()) + "/status");
    std::map<std::string, std::string> fields;
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        fields[line.substr(0, colon)] = value;
    }
    EXPECT_EQ(fields["Uid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(fields["Gid"], "65534\t65534\t65534\t65534");
    EXPECT_EQ(fields["Groups"], "100 ");
    EXPECT_EQ(fields["CapEff"], "0000000000000000");
    EXPECT_EQ(fields["NoNewPrivs"], "1");

    EXPECT_TRUE(owner.ask("send " + event_hex({4, 30, 0, 1, 0})).starts_with("reply 64 0 1"));
    const auto keys = window->take(XCB_KEY_PRESS);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].detail, 38);
    owner.say("quit");
    EXPECT_EQ(helper.wait(), 0);
}

TEST_F(HelperOnDisplay, EndsReleaseHeldKeys) {
    enum class End { owner_killed, watch_ended, sigterm };
    for (End end : {End::owner_killed, End::watch_ended, End::sigterm}) {
        Process owner({ADMIN_OWNER_STANDIN, "raw"}, owner_env(x->display()));
        const std::string socket = owner.line();
        ASSERT_TRUE(socket.starts_with("socket ")) << socket;
        Process watch({ADMIN_OWNER_STANDIN, "idle"}, {});
        ASSERT_EQ(watch.line(), "ready");
        Process helper({ZERAV_INPUT_HELPER, socket.substr(7), std::to_string(owner.pid()), std::to_string(watch.pid())},
                       {});
        ASSERT_EQ(owner.line(), "connected");
        EXPECT_TRUE(owner.ask("send " + event_hex({4, 30, 0, 1, 0})).starts_with("reply 64 0 1"));
        ASSERT_EQ(window->take(XCB_KEY_PRESS).size(), 1u);
        switch (end) {
        case End::owner_killed: ::kill(owner.pid(), SIGKILL); break;
        case End::watch_ended: watch.say("quit"); break;
        case End::sigterm: ::kill(helper.pid(), SIGTERM); break;
        }
        EXPECT_EQ(helper.wait(), 0) << int(end);
        const auto released = window->take(XCB_KEY_RELEASE);
        ASSERT_EQ(released.size(), 1u) << int(end);
        EXPECT_EQ(released[0].detail, 38);
    }
}

TEST_F(HelperOnDisplay, XvfbGetsXTest) {
    xcb_connection_t* conn = xcb_connect(x->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(conn));
    EXPECT_FALSE(helper::display_reads_kernel_devices(conn));
    xcb_disconnect(conn);
}

// The request loop in process, over a socket pair, with a 50 ms idle limit.
class CountingBackend : public InputBackend {
public:
    SendOutcome send(std::span<const InjectedEvent> events, bool) override { return {events.size(), 0}; }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
};

TEST(HelperLoop, IdleDisarmsWithoutReplyAndTheNextRequestArms) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    HostInput input(std::make_unique<CountingBackend>());
    std::uint32_t result = 99;
    std::thread loop([&] { result = helper::serve(fds[1], input, {}, helper::LoopOptions{50, 1000}); });
    auto exchange = [&](RcInputEvent e) {
        InputHelperRequest request;
        request.kind = 1;
        request.event = e;
        EXPECT_EQ(::send(fds[0], &request, sizeof request, 0), ssize_t(sizeof request));
        InputHelperReply reply{};
        EXPECT_EQ(::recv(fds[0], &reply, sizeof reply, 0), ssize_t(sizeof reply));
        return reply;
    };
    EXPECT_EQ(exchange({1, 100, 100, 0, 0}).stats.armed, 1);
    // The bound is only for a loop that never disarms.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (input.stats().armed != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(input.stats().armed, 0) << "idle did not disarm";
    InputHelperReply none{};
    EXPECT_EQ(::recv(fds[0], &none, sizeof none, MSG_DONTWAIT), -1) << "a reply came without a request";
    const InputHelperReply again = exchange({6, 0, 0, 0, 0});
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(again.stats.armed, 1);
    ::close(fds[0]);
    loop.join();
    EXPECT_EQ(result, 0u);
    ::close(fds[1]);
}

TEST_F(HelperOnDisplay, UinputDeviceCarriesExactCodes) {
    if (!fs::exists("/dev/uinput")) GTEST_SKIP() << "this machine has no /dev/uinput: the uinput path is not exercised";
    const int uinput = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(uinput, 0);
    UinputBackend backend(uinput, x->display(), 0);
    // The device's event node, grabbed before anything is written, so that no
    // desktop on this machine receives what follows.
    UniqueFd node;
    for (int attempt = 0; attempt < 200 && !node; ++attempt) {
        for (const auto& entry : fs::directory_iterator("/dev/input")) {
            if (!entry.path().filename().string().starts_with("event")) continue;
            UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            char name[256] = {};
            if (fd && ::ioctl(fd.get(), EVIOCGNAME(sizeof name - 1), name) >= 0 &&
                std::string(name) == kUinputDeviceName) {
                node = std::move(fd);
                break;
            }
        }
        if (!node) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(node) << "the named device did not appear";
    ASSERT_EQ(::ioctl(node.get(), EVIOCGRAB, 1), 0);
    const InjectedEvent events[] = {
        InjectedEvent::mouse(65535, 0, 0, InjectedEvent::kMove | InjectedEvent::kAbsolute),
        InjectedEvent::mouse(0, 0, 0, InjectedEvent::kLeftDown),
        InjectedEvent::mouse(0, 0, 240, InjectedEvent::kWheel),
        InjectedEvent::keyboard(0x1E, InjectedEvent::kScanCode),
    };
    ASSERT_EQ(backend.send(events, false).inserted, 4u);
    const std::vector<UinputEvent> expected{
        {EV_ABS, ABS_X, 1279},   {EV_ABS, ABS_Y, 0},      {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, BTN_LEFT, 1},   {EV_SYN, SYN_REPORT, 0}, {EV_REL, REL_WHEEL_HI_RES, 240},
        {EV_REL, REL_WHEEL, 2},  {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_A, 1},
        {EV_SYN, SYN_REPORT, 0},
    };
    std::vector<UinputEvent> got;
    while (got.size() < expected.size()) {
        pollfd p{node.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) break;
        input_event e{};
        if (::read(node.get(), &e, sizeof e) != ssize_t(sizeof e)) break;
        if (e.type == EV_MSC) continue;
        got.push_back({e.type, e.code, e.value});
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
