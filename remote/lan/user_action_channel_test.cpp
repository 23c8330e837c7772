// test-labels: unit
#include "remote/lan/user_action_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/lan/codec_test_support.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/common/bytes.hpp"
#include "testing/temp_folder.hpp"
#include "testing/error_text.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;
using remote::Bytes32;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

TEST(UserRequestValidation, LinuxRules) {
    const std::string program(kUserActionAbsolutePathText);
    const std::string settings(kUserActionSettingsPageText);
    struct Case {
        std::uint32_t kind;
        std::string target;
        std::string arguments;
        std::string_view error;
    } cases[] = {
        {1, "/usr/bin/gedit", "a b", ""},
        {1, "/opt/프로그램/실행", "'파일 이름'", ""},
        {1, "/", "", ""},  // refused by the system when started, not here
        {1, "gedit", "", program},
        {1, "./gedit", "", program},
        {1, "~/bin/x", "", program},
        {1, "C:\\Windows\\notepad.exe", "", program},
        {1, "\\\\server\\share\\x.exe", "", program},
        {1, "/usr/bin/a\"b", "", program},
        {1, "/usr/bin/a\rb", "", program},
        {1, "/usr/bin/a\nb", "", program},
        {1, "", "", kUserActionTextBoundText},
        {1, "/" + std::string(4095, 'a'), "", ""},
        {1, "/" + std::string(4096, 'a'), "", kUserActionTextBoundText},
        {1, "/bin/x", std::string(8192, 'a'), ""},
        {1, "/bin/x", std::string(8193, 'a'), kUserActionTextBoundText},
        {1, std::string("/bin/\0x", 7), "", kUserActionEmbeddedNulText},
        {1, "/bin/x", std::string("a\0", 2), kUserActionEmbeddedNulText},
        {1, "/bin/\xC3", "", kUserActionInvalidUtf8Text},
        {1, "/bin/x", "\xED\xA0\x80", kUserActionInvalidUtf8Text},  // a surrogate
        {1, "gedit\xC3", "", kUserActionInvalidUtf8Text},           // text rules come first
        {2, "ms-settings:display", "", ""},
        {2, "ms-settings:", "", ""},
        {2, "ms-settings:network-wifi", "", ""},
        {2, "ms-settings:display?x", "", settings},
        {2, "ms-settings:display", "x", settings},
        {2, "ms-settings:display/../x", "", settings},
        {2, "MS-SETTINGS:display", "", settings},
        {2, "/usr/bin/gnome-control-center", "", settings},
        {0, "/bin/x", "", kUserActionUnknownText},
        {3, "ms-settings:", "", kUserActionUnknownText},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] {
                      validate_user_request(UserRequest{c.kind, c.target, c.arguments});
                  }),
                  c.error)
            << c.kind << " " << c.target;
    }
}

TEST(UserRequestValidation, PermissionBits) {
    EXPECT_EQ(user_action_permission_bit(1), 8u);
    EXPECT_EQ(user_action_permission_bit(2), 16u);
    EXPECT_THAT([] { user_action_permission_bit(0); },
                ThrowsMessage<std::invalid_argument>(StrEq(kUserActionUnknownText)));
}

TEST(UserRequestExecution, ArgumentSplitting) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string text;
        std::optional<Words> words;
    } cases[] = {
        {"", Words{}},
        {"  \t ", Words{}},
        {"a b", Words{"a", "b"}},
        {" a\t\tb\r\nc ", Words{"a", "b", "c"}},
        {"'a b' \"c d\"", Words{"a b", "c d"}},
        {"''", Words{""}},
        {"a'b c'd", Words{"ab cd"}},
        {"$HOME ~ * `id` $(id) ;x |y", Words{"$HOME", "~", "*", "`id`", "$(id)", ";x", "|y"}},
        {"'a\\b'", Words{"a\\b"}},
        {"\"a\\\"b\\\\c\\$d\\`e\\f\"", Words{"a\"b\\c$d`e\\f"}},
        {"a\\ b \\'c", Words{"a b", "'c"}},
        {"a\\\nb", Words{"ab"}},
        {"'unterminated", std::nullopt},
        {"\"unterminated", std::nullopt},
        {"\"ends in escape\\\"", std::nullopt},
        {"trailing\\", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(split_arguments(c.text), c.words) << c.text;
}

TEST(UserRequestExecution, SettingsPanels) {
    EXPECT_EQ(settings_panel_for("ms-settings:display"), "display");
    EXPECT_EQ(settings_panel_for("ms-settings:Display"), "display");
    EXPECT_EQ(settings_panel_for("ms-settings:network-wifi"), "wifi");
    EXPECT_EQ(settings_panel_for("ms-settings:"), "");
    EXPECT_EQ(settings_panel_for("ms-settings:windowsupdate"), std::nullopt);
}

// ---------------------------------------------------------------------------
// The protocol between a viewer and a host channel with a fake executor.

struct Pair {
    Bytes32 binding = [] {
        Bytes32 b;
        b.fill(0xA7);
        return b;
    }();
    std::deque<Bytes> to_host;
    std::deque<Bytes> to_viewer;
    std::vector<UserRequest> executed;
    std::uint32_t execute_result = 0;
    UserActionChannel viewer{false, binding, [this](Bytes b) { to_host.push_back(std::move(b)); }, nullptr};
    UserActionChannel host{true, binding, [this](Bytes b) { to_viewer.push_back(std::move(b)); },
                           [this](const UserRequest& r) {
                               executed.push_back(r);
                               return execute_result;
                           }};

    static constexpr UserActionContext kGranted{true, 7, 8 | 16};
};

const UserRequest kProgram{1, "/usr/bin/gedit", "'a b' c"};
const UserRequest kSettings{2, "ms-settings:sound", ""};

TEST(UserActionChannel, RequestAndResult) {
    Pair p;
    p.execute_result = 2;
    p.viewer.send_request(Pair::kGranted, kProgram);
    EXPECT_TRUE(p.viewer.pending());
    ASSERT_EQ(p.to_host.size(), 1u);
    const Bytes& request = p.to_host.front();
    EXPECT_EQ(request.size(), 64u + 14u + 7u);
    EXPECT_EQ(std::string(request.begin(), request.begin() + 4), "ZAQ1");
    EXPECT_EQ(std::string(request.begin() + 64, request.end()), "/usr/bin/gedit'a b' c");

    p.host.receive(Pair::kGranted, request);
    ASSERT_EQ(p.executed.size(), 1u);
    EXPECT_EQ(p.executed[0].kind, 1u);
    EXPECT_EQ(p.executed[0].target, kProgram.target);
    EXPECT_EQ(p.executed[0].arguments, kProgram.arguments);
    EXPECT_EQ(p.host.last_accepted_sequence(), 1u);
    ASSERT_EQ(p.to_viewer.size(), 1u);
    EXPECT_EQ(p.to_viewer.front().size(), 56u);

    p.viewer.receive(Pair::kGranted, p.to_viewer.front());
    EXPECT_FALSE(p.viewer.pending());
    EXPECT_EQ(p.viewer.last_result(), 2u);
    EXPECT_EQ(p.viewer.last_completed_sequence(), 1u);

    // The next request takes the next sequence.
    p.viewer.send_request(Pair::kGranted, kSettings);
    p.host.receive(Pair::kGranted, p.to_host.back());
    EXPECT_EQ(p.host.last_accepted_sequence(), 2u);
}

TEST(UserActionChannel, ReplayedRequestIsRefused) {
    Pair p;
    p.viewer.send_request(Pair::kGranted, kProgram);
    const Bytes request = p.to_host.front();
    p.host.receive(Pair::kGranted, request);
    EXPECT_THAT([&] { p.host.receive(Pair::kGranted, request); },
                ThrowsMessage<std::invalid_argument>(StrEq(kUserActionUnexpectedRequestText)));
    EXPECT_EQ(p.executed.size(), 1u);
}

TEST(UserActionChannel, HostRefusalsAnswerFiveWithoutRunning) {
    struct Case {
        const char* name;
        UserActionContext host_context;
    } cases[] = {
        {"permission bit missing", {true, 7, 16}},
        {"no input control", {false, 7, 8 | 16}},
        {"other generation", {true, 8, 8 | 16}},
    };
    for (const Case& c : cases) {
        Pair p;
        p.viewer.send_request(Pair::kGranted, kProgram);
        p.host.receive(c.host_context, p.to_host.front());
        EXPECT_TRUE(p.executed.empty()) << c.name;
        ASSERT_EQ(p.to_viewer.size(), 1u) << c.name;
        p.viewer.receive(Pair::kGranted, p.to_viewer.front());
        EXPECT_EQ(p.viewer.last_result(), 5u) << c.name;
        EXPECT_FALSE(p.viewer.pending()) << c.name;
    }
}

TEST(UserActionChannel, ViewerRefusesLocally) {
    struct Case {
        const char* name;
        UserActionContext context;
    } cases[] = {
        {"not allowed", {false, 7, 8 | 16}},
        {"generation 0", {true, 0, 8 | 16}},
        {"no settings bit", {true, 7, 8}},
    };
    for (const Case& c : cases) {
        Pair p;
        p.viewer.send_request(c.context, kSettings);
        EXPECT_EQ(p.viewer.last_result(), 5u) << c.name;
        EXPECT_FALSE(p.viewer.pending()) << c.name;
        EXPECT_TRUE(p.to_host.empty()) << c.name;
        EXPECT_EQ(p.viewer.send_sequence(), 0u) << c.name;
    }
    Pair p;
    EXPECT_THAT(
        [&] {
            p.viewer.send_request(Pair::kGranted, UserRequest{1, "gedit", ""});
        },
        ThrowsMessage<std::invalid_argument>(StrEq(kUserActionAbsolutePathText)));
    EXPECT_THAT([&] { p.host.send_request(Pair::kGranted, kProgram); },
                ThrowsMessage<std::invalid_argument>(StrEq(kUserActionPendingText)));
    p.viewer.send_request(Pair::kGranted, kProgram);
    EXPECT_THAT([&] { p.viewer.send_request(Pair::kGranted, kProgram); },
                ThrowsMessage<std::invalid_argument>(StrEq(kUserActionPendingText)));
}

TEST(UserActionChannel, LateResultAfterExpiryIsIgnored) {
    Pair p;
    p.viewer.send_request(Pair::kGranted, kProgram);
    p.host.receive(Pair::kGranted, p.to_host.front());
    p.viewer.expire_pending();
    EXPECT_FALSE(p.viewer.pending());
    EXPECT_EQ(p.viewer.last_result(), 1460u);
    p.viewer.receive(Pair::kGranted, p.to_viewer.front());
    EXPECT_EQ(p.viewer.last_result(), 1460u);
    EXPECT_EQ(p.viewer.last_completed_sequence(), 1u);
    p.viewer.expire_pending();  // nothing pending: no change
    EXPECT_EQ(p.viewer.last_result(), 1460u);

    // A result for a request that was never sent is a fault.
    Bytes future = p.to_viewer.front();
    put_u64(future.data() + 44, 5);
    EXPECT_THAT([&] { p.viewer.receive(Pair::kGranted, future); },
                ThrowsMessage<std::invalid_argument>(StrEq(kUserActionMismatchText)));
}

TEST(UserActionChannel, ReceiveRefusals) {
    Pair p;
    p.viewer.send_request(Pair::kGranted, kProgram);
    const Bytes request = p.to_host.front();
    p.host.receive(Pair::kGranted, request);
    const Bytes result = p.to_viewer.front();

    auto changed = [](Bytes b, auto change) {
        change(b);
        return b;
    };
    auto with_sequence = [&](Bytes b, std::uint64_t s) {
        put_u64(b.data() + 44, s);
        return b;
    };
    const Bytes next = with_sequence(request, 2);
    struct Case {
        const char* name;
        bool host;
        Bytes bytes;
        std::string_view error;
    } cases[] = {
        {"short", true, Bytes(55, 0), kUserActionInvalidBindingText},
        {"long", true, Bytes(12353, 0), kUserActionInvalidBindingText},
        {"binding", true, changed(next, [](Bytes& b) { b[10] ^= 1; }), kUserActionInvalidBindingText},
        {"generation 0", true, changed(next, [](Bytes& b) { put_u64(b.data() + 36, 0); }),
         kUserActionInvalidCounterText},
        {"sequence 0", false, with_sequence(result, 0), kUserActionInvalidCounterText},
        {"result to host", true, with_sequence(result, 2), kUserActionUnexpectedRequestText},
        {"magic", true, changed(next, [](Bytes& b) { b[3] = '2'; }), kUserActionUnexpectedRequestText},
        {"target too long", true,
         changed(next, [](Bytes& b) { remote::byte_order::store_le<std::uint32_t>(b.data() + 56, 4097); }),
         kUserActionInvalidLengthsText},
        {"arguments too long", true,
         changed(next, [](Bytes& b) { remote::byte_order::store_le<std::uint32_t>(b.data() + 60, 8193); }),
         kUserActionInvalidLengthsText},
        {"length sum", true, changed(next, [](Bytes& b) { b.push_back('x'); }), kUserActionInvalidLengthsText},
        {"invalid request", true, changed(next, [](Bytes& b) { b[64] = 'u'; }), kUserActionAbsolutePathText},
        {"unknown kind", true,
         changed(next, [](Bytes& b) { remote::byte_order::store_le<std::uint32_t>(b.data() + 52, 3); }),
         kUserActionUnknownText},
        {"request to viewer", false, next, kUserActionUnexpectedResultText},
        {"result magic", false, changed(with_sequence(result, 2), [](Bytes& b) { b[0] = 'X'; }),
         kUserActionUnexpectedResultText},
    };
    for (const Case& c : cases) {
        UserActionChannel& channel = c.host ? p.host : p.viewer;
        EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] { channel.receive(Pair::kGranted, c.bytes); }),
                  c.error)
            << c.name;
    }
    // None of the refused requests was run or accepted.
    EXPECT_EQ(p.executed.size(), 1u);
    EXPECT_EQ(p.host.last_accepted_sequence(), 1u);
}

// ---------------------------------------------------------------------------
// Starting real programs: a fixture script reports what it was given and which
// descriptors it holds into a FIFO, then exits.

class Fixture {
public:
    Fixture() {
        fifo_ = dir_ / "report";
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        script_ = dir_ / "probe program";  // a blank in the path must survive
        std::ofstream out(script_);
        out << "#!/bin/sh\n"
               "exec > '"
            << fifo_.string()
            << "'\n"
               "echo \"pid:$$\"\n"
               "echo \"argv0:$0\"\n"
               "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
               // Straight to the report: a pipe or a redirection would
               // give the shell descriptors of its own while ls looks.
               "ls -l /proc/$$/fd\n"
               "exit 0\n";
        out.close();
        fs::permissions(script_, fs::perms::owner_all);
    }

    const fs::path& dir() const { return dir_; }
    const fs::path& script() const { return script_; }
    const fs::path& fifo() const { return fifo_; }

    // Opened before the program starts; reads the whole report once the
    // program has written it and closed its end.
    int open_report() const { return ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    static std::vector<std::string> read_report(int fd) {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A bound for a broken run, not a measurement.
            if (::poll(&p, 1, 60'000) <= 0) break;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, std::size_t(n));
            } else if (n == 0) {
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
        ::close(fd);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    test_support::TempFolder temp_{"user-action"};
    std::filesystem::path dir_ = temp_.path();
    fs::path fifo_;
    fs::path script_;
};

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
}

// Waits until the process is gone from the process table, zombie included.
bool reaped(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 60'000; ++i) {
        if (::access(stat.c_str(), F_OK) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(UserRequestExecution, StartsTheProgramWithoutShellOrInheritedDescriptors) {
    Fixture fixture;
    // Descriptors a careless start would hand on: a socket pair and a file,
    // both without close-on-exec.
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    const int file = ::open(fixture.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(file, 0);

    const int report = fixture.open_report();
    ASSERT_GE(report, 0);
    const std::uint32_t result =
        execute_user_request(UserRequest{1, fixture.script().string(), "'a b' c \"d e\" $HOME * `id` ''"});
    ::close(sockets[0]);
    ::close(sockets[1]);
    ::close(file);
    ASSERT_EQ(result, 0u);
    const std::vector<std::string> lines = Fixture::read_report(report);

    EXPECT_EQ(with_prefix(lines, "argv0:"), std::vector<std::string>{fixture.script().string()});
    EXPECT_EQ(with_prefix(lines, "arg:"), (std::vector<std::string>{"a b", "c", "d e", "$HOME", "*", "`id`", ""}));
    // "lr-x------ 1 user group 64 date 3 -> /path" as "3 /path".
    std::vector<std::string> fds;
    for (const std::string& l : lines) {
        const std::size_t arrow = l.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::size_t number = l.rfind(' ', arrow - 1) + 1;
        fds.push_back(l.substr(number, arrow - number) + ' ' + l.substr(arrow + 4));
    }
    ASSERT_FALSE(fds.empty());
    for (const std::string& fd : fds) {
        EXPECT_EQ(fd.find("socket:"), std::string::npos) << fd;
        const int number = std::atoi(fd.c_str());
        // Above the standard three only the shell's own handle on the script.
        if (number >= 3) {
            EXPECT_EQ(fd.substr(fd.find(' ') + 1), fixture.script().string()) << fd;
        }
    }
    const std::vector<std::string> pid = with_prefix(lines, "pid:");
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_TRUE(reaped(pid_t(std::atoi(pid[0].c_str())))) << "the ended program stayed a zombie";
}

TEST(UserRequestExecution, SpawnedChildIsReaped) {
    const SpawnOutcome outcome = spawn_program("/bin/true", {});
    ASSERT_EQ(outcome.result, 0u);
    ASSERT_GT(outcome.pid, 0);
    EXPECT_TRUE(reaped(outcome.pid));
}

TEST(UserRequestExecution, SettingsPageOpensTheSettingsProgram) {
    Fixture fixture;
    struct Case {
        const char* target;
        std::vector<std::string> arguments;
    } cases[] = {
        {"ms-settings:display", {"display"}},
        {"ms-settings:personalization-background", {"background"}},
        {"ms-settings:", {}},
    };
    for (const Case& c : cases) {
        const int report = fixture.open_report();
        ASSERT_GE(report, 0);
        ASSERT_EQ(execute_user_request(UserRequest{2, c.target, ""}, fixture.script().string()), 0u) << c.target;
        EXPECT_EQ(with_prefix(Fixture::read_report(report), "arg:"), c.arguments) << c.target;
    }
}

TEST(UserRequestExecution, FailureResults) {
    Fixture fixture;
    const std::string missing = (fixture.dir() / "missing").string();
    struct Case {
        const char* name;
        UserRequest request;
        std::string settings_program;
        std::uint32_t result;
    } cases[] = {
        {"missing program", {1, missing, ""}, "", 2},
        {"folder", {1, fixture.dir().string(), ""}, "", 5},
        {"unbalanced quote", {1, fixture.script().string(), "'a"}, "", 87},
        {"page without panel", {2, "ms-settings:windowsupdate", ""}, fixture.script().string(), 1155},
        {"no settings program", {2, "ms-settings:display", ""}, missing, 1155},
    };
    for (const Case& c : cases) {
        const std::uint32_t result = c.settings_program.empty() ? execute_user_request(c.request)
                                                                : execute_user_request(c.request, c.settings_program);
        EXPECT_EQ(result, c.result) << c.name;
    }
    // The fixture never ran: its FIFO never saw a writer.
    const int report = ::open(fixture.fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{report, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::close(report);
    EXPECT_THAT(
        [] {
            execute_user_request(UserRequest{1, "sh", ""});
        },
        ThrowsMessage<std::invalid_argument>(StrEq(kUserActionAbsolutePathText)));
}

}  // namespace
