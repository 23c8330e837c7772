// test-labels: unit
// The registry, the allowed-user file and the helper launch request against
// stand-in service processes under a private root folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/service_clients.hpp"
#include "remote/input/service_test_support.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::testing;
namespace fs = std::filesystem;

constexpr const char* kGuid = "{0123ABCD-4567-89EF-ABCD-0123456789AB}";

TEST(ServiceRegistry, InstalledRunningAndStale) {
    ServiceRoot root;
    pid_t pid = -1;
    EXPECT_EQ(root.registry().query(Service::input, pid), 1060u);
    root.install(Service::input, true);
    EXPECT_EQ(root.registry().query(Service::input, pid), 1062u) << "no pid file";
    {
        StandInService service(root.registry(), Service::input, Script{true, false, {}});
        EXPECT_EQ(root.registry().query(Service::input, pid), 0u);
        EXPECT_EQ(pid, service.pid());
        EXPECT_EQ(query_input_service(pid, root.path()), 0u);
        EXPECT_EQ(pid, service.pid());
    }
    EXPECT_TRUE(fs::exists(root.registry().pid_file(Service::input)));
    EXPECT_EQ(root.registry().query(Service::input, pid), 1062u) << "a stale pid file";
    EXPECT_EQ(pid, 0);
}

TEST(ServiceRegistry, OwnershipOfFolderAndPidFile) {
    struct Case {
        const char* name;
        bool chown_folder;
        bool chown_file;
        bool group_writable_folder;
        bool link_file;
    } cases[] = {
        {"run folder owned by 65534", true, false, false, false},
        {"pid file owned by 65534", false, true, false, false},
        {"group-writable run folder", false, false, true, false},
        {"pid file is a link", false, false, false, true},
    };
    for (const Case& c : cases) {
        ServiceRoot root;
        root.install(Service::input);
        StandInService service(root.registry(), Service::input, Script{true, false, {}});
        const fs::path folder = root.registry().run_folder(Service::input);
        const fs::path file = root.registry().pid_file(Service::input);
        if (c.chown_folder) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        if (c.chown_file) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
        if (c.group_writable_folder) ::chmod(folder.c_str(), 0775);
        if (c.link_file) {
            fs::rename(file, folder / "real.pid");
            fs::create_symlink(folder / "real.pid", file);
        }
        pid_t pid = -1;
        EXPECT_EQ(root.registry().query(Service::input, pid), 5u) << c.name;
    }
}

TEST(AllowedUser, FileTable) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        int shape;  // 0 file, 1 missing, 2 link, 3 owned by 65534, 4 folder group-writable
        std::uint32_t status;
    } cases[] = {
        {"our uid", std::to_string(::getuid()) + "\n", 0644, 0, 0},
        {"no newline", std::to_string(::getuid()), 0644, 0, 0},
        {"missing", "", 0644, 1, 2},
        {"369 bytes", std::string(369, '1'), 0644, 0, 234},
        {"368 bytes", std::string(368, '1'), 0644, 0, 1337},
        {"12a", "12a", 0644, 0, 1337},
        {"two newlines", "12\n\n", 0644, 0, 1337},
        {"empty", "", 0644, 0, 1337},
        {"negative", "-1", 0644, 0, 1337},
        {"another uid", "65534\n", 0644, 0, 5},
        {"group-writable", "0\n", 0664, 0, 5},
        {"symlink", "0\n", 0644, 2, 5},
        {"owned by 65534", "0\n", 0644, 3, 5},
        {"folder group-writable", "0\n", 0644, 4, 5},
    };
    for (const Case& c : cases) {
        ServiceRoot root;
        root.install(Service::input);
        StandInService service(root.registry(), Service::input, Script{true, false, {}});
        const fs::path path = allowed_user_path(root.path());
        if (c.shape != 1) root.allow(c.content, c.mode);
        if (c.shape == 2) {
            fs::rename(path, path.parent_path() / "real");
            fs::create_symlink(path.parent_path() / "real", path);
        }
        if (c.shape == 3) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        if (c.shape == 4) ::chmod(path.parent_path().c_str(), 0775);
        EXPECT_EQ(input_service_status(root.path()), c.status) << c.name;
    }
}

class HelperRequest : public ::testing::Test {
protected:
    HelperRequest() {
        root.install(Service::input);
        root.allow(std::to_string(::getuid()) + "\n");
    }
    ServiceEndpoint endpoint(int reply_ms = 5000) const { return ServiceEndpoint{root.path(), reply_ms, 1000}; }
    ServiceRoot root;
};

TEST_F(HelperRequest, StartedHelperAndAcknowledgement) {
    HelperLaunchReply reply;
    reply.status = 0;
    reply.helper_pid = 4242;
    StandInService service(root.registry(), Service::input, Script{true, true, bytes_of(reply)});
    pid_t helper = 0;
    EXPECT_EQ(request_helper_from_service(kGuid, helper, endpoint()), 0u);
    EXPECT_EQ(helper, 4242);
    EXPECT_EQ(service.report(), hex(bytes_of(make_launch_request(kGuid))) + " ack:5a495331");
}

TEST_F(HelperRequest, RefusalStatusIsPassedOn) {
    HelperLaunchReply reply;
    reply.status = 170;
    reply.helper_pid = 0;
    StandInService service(root.registry(), Service::input, Script{true, true, bytes_of(reply)});
    pid_t helper = -1;
    EXPECT_EQ(request_helper_from_service(kGuid, helper, endpoint()), 170u);
    EXPECT_EQ(helper, 0);
    EXPECT_EQ(service.report().substr(168), " ack:5a495331");
}

TEST_F(HelperRequest, MalformedRepliesAre13WithoutAcknowledgement) {
    HelperLaunchReply good;
    std::vector<std::uint8_t> other_magic = bytes_of(good);
    other_magic[0] = 'X';
    std::vector<std::uint8_t> longer = bytes_of(good);
    longer.push_back(0);
    std::vector<std::uint8_t> shorter = bytes_of(good);
    shorter.pop_back();
    for (const auto& bytes : {other_magic, longer, shorter}) {
        StandInService service(root.registry(), Service::input, Script{true, true, bytes});
        pid_t helper = 0;
        EXPECT_EQ(request_helper_from_service(kGuid, helper, endpoint()), 13u) << bytes.size();
        const std::string report = service.report();
        EXPECT_TRUE(report.ends_with(" ack:")) << report;
    }
}

TEST_F(HelperRequest, AnotherServerProcessReceivesNothing) {
    StandInService holder(root.registry(), Service::input, Script{true, false, {}});
    StandInService other(root.registry(), Service::input, Script{false, true, bytes_of(HelperLaunchReply{})});
    pid_t helper = 0;
    EXPECT_EQ(request_helper_from_service(kGuid, helper, endpoint()), 5u);
    EXPECT_EQ(other.report(), " ack:");
}

TEST_F(HelperRequest, SilentServerTimesOut) {
    StandInService service(root.registry(), Service::input, Script{true, true, std::nullopt});
    pid_t helper = 0;
    EXPECT_EQ(request_helper_from_service(kGuid, helper, endpoint(100)), 1460u);
    EXPECT_EQ(service.report(), hex(bytes_of(make_launch_request(kGuid))));
}

TEST_F(HelperRequest, BadGuidIsRefusedBeforeConnecting) {
    StandInService service(root.registry(), Service::input, Script{true, true, bytes_of(HelperLaunchReply{})});
    pid_t helper = 0;
    EXPECT_EQ(request_helper_from_service("{0123ABCD-4567-89EF-ABCD-0123456789A}", helper, endpoint()), 87u);
    EXPECT_EQ(request_helper_from_service("{0123abcd-4567-89ef-abcd-0123456789ab}", helper, endpoint()), 0u);
}

TEST_F(HelperRequest, ServiceStateComesFirst) {
    pid_t helper = 0;
    EXPECT_EQ(request_helper_from_service("not a guid", helper, endpoint()), 1062u);
    root.allow("65534\n");
    EXPECT_EQ(request_helper_from_service(kGuid, helper, endpoint()), 5u);
}

TEST(ServiceConnection, FullBacklogIsBusyNotDenied) {
    // A service whose listener takes no more connections: both clients,
    // having tried again until their reply time-out, say the service is busy
    // (170), and send nothing.
    for (const Service which : {Service::input, Service::security}) {
        const char* name = which == Service::input ? "input" : "security";
        ServiceRoot root;
        root.install(which);
        root.allow(std::to_string(::getuid()) + "\n");
        Script script{true, true, bytes_of(HelperLaunchReply{})};
        script.accept = false;
        StandInService service(root.registry(), which, script);
        const std::vector<int> held = fill_backlog(root.registry().socket_path(which));
        ASSERT_FALSE(held.empty()) << name;
        if (which == Service::input) {
            pid_t helper = -1;
            EXPECT_EQ(request_helper_from_service(kGuid, helper, {root.path(), 200, 1000}), 170u) << name;
            EXPECT_EQ(helper, 0) << name;
        } else {
            EXPECT_EQ(request_security_service(0, {root.path(), 200, 1000}), 170u) << name;
        }
        for (int fd : held) ::close(fd);
    }
}

TEST(HelperErrors, WhatAPersonReads) {
    using ::testing::StrEq;
    // A dropped connection and a busy service are told in words, the code
    // kept at the end for the error report; other codes stay as they are.
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {109, "관리자 입력 구성요소와의 통신이 끊어졌습니다. 잠시 후 다시 시도해 주세요. (오류 코드 109)"},
        {170, "관리자 입력 서비스가 다른 요청을 처리하고 있습니다. 잠시 후 다시 시도해 주세요. (오류 코드 170)"},
        {13, "관리자 입력 도우미 (Win32 13)"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT([&] { throw_if_helper_error(c.code); }, ::testing::ThrowsMessage<std::runtime_error>(StrEq(c.text)))
            << c.code;
    }
    EXPECT_NO_THROW(throw_if_helper_error(0));
}

}  // namespace

namespace {

using namespace remote::input;
namespace fs = std::filesystem;

std::string configure_error(bool remove, const ConfigureOptions& options) {
    try {
        configure_input_service(remove, options);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST(ConfigureInputService, StartsSetupOrRemovalThroughPkexec) {
    remote::input::testing::ServiceRoot root;
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = root.path() / "record";
    const fs::path fifo = root.path() / "done";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path pkexec = bin / "pkexec";
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$@\" > " << record << "\necho done > " << fifo << "\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    ConfigureOptions options{root.path(), bin, pkexec};

    // Neither program is there: the person reads which one did not start,
    // and the code stays for the error report.
    EXPECT_EQ(configure_error(false, options), "관리자 제어 설치 프로그램을 시작하지 못했습니다. (오류 코드 2)");
    EXPECT_EQ(configure_error(true, options), "관리자 제어 제거 프로그램을 시작하지 못했습니다. (오류 코드 2)");

    const fs::path setup = bin / "zerav-input-service-setup";
    const fs::path removal = root.path() / "opt/talvo-zerav-input/unins000";
    fs::create_directories(removal.parent_path());
    for (const fs::path& p : {setup, removal}) {
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    for (const auto& [remove, program] : {std::pair{false, setup}, std::pair{true, removal}}) {
        EXPECT_EQ(configure_error(remove, options), "");
        // The previous fake pkexec may still hold the fifo's write end for a moment, so an
        // open can meet its end of file rather than this run's line: read until "done".
        std::string line;
        while (line != "done") {
            std::ifstream done(fifo);
            std::getline(done, line);
        }
        std::ifstream in(record);
        std::getline(in, line);
        EXPECT_EQ(line, "--disable-internal-agent " + program.string());
    }
}

}  // namespace
