// test-labels: unit
// The administrator input client against a stand-in helper program over real
// sockets: launch, peer checks, exact request bytes, reply checks and the
// mapping of a helper's early end.
#include "remote/input/admin_input_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/input/host_input.hpp"
#include "remote/input/service_test_support.hpp"
#include "testing/temp_folder.hpp"
#include "testing/error_text.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::input;
using remote::input::testing::hex;
namespace fs = std::filesystem;

// A private runtime folder and the stand-in's mode, for one test.
class Fixture {
public:
    Fixture() {
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("ZERAV_STANDIN_LOG", (dir_ / "log").c_str(), 1);
        mode("serve");
    }
    void mode(const std::string& m) { ::setenv("ZERAV_STANDIN", m.c_str(), 1); }
    const fs::path& dir() const { return dir_; }
    AdminInputClientOptions options(int exchange_ms = 5000) const {
        AdminInputClientOptions o;
        o.runtime_folder = dir_;
        o.connect_limit = std::chrono::seconds(10);
        o.exchange_timeout_ms = exchange_ms;
        return o;
    }
    std::vector<std::string> log() const {
        std::ifstream in(dir_ / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<fs::path> sockets() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().starts_with("Talvo.Zerav.Input.")) out.push_back(e.path());
        }
        return out;
    }
    fs::path script(const std::string& name, const std::string& body) const {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

private:
    test_support::TempFolder temp_{"admin-client"};
    std::filesystem::path dir_ = temp_.path();
};

std::string request_hex(std::uint32_t kind, RcInputEvent event, std::string_view text) {
    InputHelperRequest r;
    r.kind = kind;
    r.event = event;
    r.text_length = std::uint32_t(text.size());
    std::copy(text.begin(), text.end(), r.text.begin());
    return hex(record_bytes(r));
}

TEST(AdminInputClient, SendsReleaseFirstThenExactRequests) {
    Fixture f;
    DirectLauncher launcher(ADMIN_HELPER_STANDIN);
    {
        AdminInputClient client(launcher, f.options());
        EXPECT_TRUE(f.sockets().empty()) << "the socket stays after the helper was accepted";
        const RcInputEvent move{1, 100, 200, 0, 0};
        EXPECT_EQ(client.send_event(move, false).injected, 2u);
        EXPECT_EQ(client.send_event(RcInputEvent{4, 30, 1, 0, 2}, true).injected, 3u);
        const std::string bound(4096, 'x');
        EXPECT_EQ(client.send_text(bound).injected, 4u);
        EXPECT_THAT([&] { client.send_text(std::string(4097, 'y')); },
                    ThrowsMessage<std::exception>(StrEq("Input text exceeds helper bound")));
        const HostInputStats stats = client.release();
        EXPECT_EQ(stats.injected, 5u);
        EXPECT_EQ(stats.armed, 1u);
        EXPECT_TRUE(std::all_of(client.text_area().begin(), client.text_area().end(), [](char c) { return c == 0; }));
    }
    const std::vector<std::string> expected{
        request_hex(3, {}, ""),
        request_hex(1, {1, 100, 200, 0, 0}, ""),
        request_hex(4, {4, 30, 1, 0, 2}, ""),
        request_hex(2, {}, std::string(4096, 'x')),
        request_hex(3, {}, ""),
    };
    EXPECT_EQ(f.log(), expected);
}

TEST(AdminInputClient, MalformedRepliesAreRefused) {
    for (const char* mode : {"reply:60", "reply:65"}) {
        Fixture f;
        f.mode(mode);
        DirectLauncher launcher(ADMIN_HELPER_STANDIN);
        AdminInputClient client(launcher, f.options());
        EXPECT_THAT(
            [&] {
                client.send_event(RcInputEvent{6, 0, 0, 0, 0}, false);
            },
            ThrowsMessage<std::exception>(StrEq("Invalid administrator input response")))
            << mode;
        // The connection is gone: nothing later is exchanged.
        EXPECT_THAT([&] { client.release(); }, ThrowsMessage<std::exception>(StrEq("관리자 입력 도우미 (Win32 13)")))
            << mode;
        EXPECT_EQ(f.log().size(), 2u) << mode;
    }
}

TEST(AdminInputClient, LateReplyIsNeverTaken) {
    Fixture f;
    f.mode("late");
    DirectLauncher launcher(ADMIN_HELPER_STANDIN);
    AdminInputClient client(launcher, f.options(50));
    EXPECT_THAT(
        [&] {
            client.send_event(RcInputEvent{6, 0, 0, 0, 0}, false);
        },
        ThrowsMessage<std::exception>(StrEq("관리자 입력 도우미 (Win32 1460)")));
    // The stand-in answers only now, and the answer must not be taken.
    EXPECT_THAT([&] { client.send_text("late"); },
                ThrowsMessage<std::exception>(StrEq("관리자 입력 도우미 (Win32 1460)")));
    EXPECT_EQ(f.log().size(), 2u);
    EXPECT_TRUE(std::all_of(client.text_area().begin(), client.text_area().end(), [](char c) { return c == 0; }));
}

TEST(AdminInputClient, HelperThatNeverConnectsTimesOut) {
    Fixture f;
    f.mode("silent");
    DirectLauncher launcher(ADMIN_HELPER_STANDIN);
    AdminInputClientOptions options = f.options();
    options.connect_limit = std::chrono::milliseconds(100);
    EXPECT_THAT([&] { AdminInputClient client(launcher, options); },
                ThrowsMessage<std::exception>(StrEq("관리자 입력 도우미 (Win32 1460)")));
    EXPECT_TRUE(f.sockets().empty());
}

TEST(AdminInputClient, EarlyEndsMapToStatuses) {
    Fixture f;
    struct Case {
        const char* name;
        std::string mode;
        fs::path pkexec;  // empty: started directly
        std::uint32_t status;
    } cases[] = {
        {"helper exits 5", "exit:5", {}, 5},
        {"helper exits 124", "exit:124", {}, 740},
        {"helper exits 0 before connecting", "exit:0", {}, 1067},
        {"pkexec refuses", "serve", f.script("pkexec126", "exit 126"), 1223},
        {"pkexec dismissed", "serve", f.script("pkexec127", "exit 127"), 1223},
        {"another process connects first", "imposter", {}, 5},
    };
    for (const Case& c : cases) {
        f.mode(c.mode);
        std::unique_ptr<HelperLauncher> launcher;
        if (c.pkexec.empty()) {
            launcher = std::make_unique<DirectLauncher>(ADMIN_HELPER_STANDIN);
        } else {
            launcher = std::make_unique<PkexecLauncher>(ADMIN_HELPER_STANDIN, c.pkexec);
        }
        EXPECT_EQ(test_support::error_of([&] { AdminInputClient client(*launcher, f.options()); }),
                  "관리자 입력 도우미 (Win32 " + std::to_string(c.status) + ")")
            << c.name;
        EXPECT_TRUE(f.sockets().empty()) << c.name;
    }
}

TEST(AdminInputClient, RealPkexecWithoutSystemBusIsCancelled) {
    if (!fs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "pkexec is not installed";
    if (fs::exists("/run/dbus/system_bus_socket")) GTEST_SKIP() << "a system bus runs here: pkexec would ask polkit";
    Fixture f;
    PkexecLauncher launcher(ADMIN_HELPER_STANDIN);
    EXPECT_THAT([&] { AdminInputClient client(launcher, f.options()); },
                ThrowsMessage<std::exception>(StrEq("관리자 입력 도우미 (Win32 1223)")));
}

TEST(AdminInputClient, MissingHelperIsNotStarted) {
    Fixture f;
    const fs::path missing = f.dir() / "zerav_input_helper";
    DirectLauncher direct(missing);
    PkexecLauncher pkexec(missing, f.script("pkexec", "exit 0"));
    for (HelperLauncher* launcher : {static_cast<HelperLauncher*>(&direct), static_cast<HelperLauncher*>(&pkexec)}) {
        EXPECT_THAT([&] { AdminInputClient client(*launcher, f.options()); },
                    ThrowsMessage<std::exception>(StrEq("관리자 입력 도우미 (Win32 2)")));
    }
}

class NullBackend : public InputBackend {
public:
    SendOutcome send(std::span<const InjectedEvent> events, bool) override { return {events.size(), 0}; }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
};

TEST(AdminInputClient, HostInputAdoptsTheHelperStatistics) {
    Fixture f;
    HostInput input(std::make_unique<NullBackend>());
    input.start_admin_helper([&] {
        DirectLauncher launcher(ADMIN_HELPER_STANDIN);
        return std::make_unique<AdminInputClient>(launcher, f.options());
    });
    ASSERT_TRUE(input.has_admin_helper());
    EXPECT_TRUE(input.apply(RcInputEvent{1, 10, 10, 0, 0}, false));
    EXPECT_EQ(input.stats().injected, 2u);  // the stand-in's count: the release, then this event
    EXPECT_TRUE(input.commit_text("ab"));
    EXPECT_EQ(input.stats().injected, 3u);
    input.revoke_control();
    EXPECT_FALSE(input.has_admin_helper());
    EXPECT_EQ(f.log().size(), 4u);
}

}  // namespace
