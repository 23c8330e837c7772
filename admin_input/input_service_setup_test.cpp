// test-labels: unit
// The service's outside pieces: the unit as systemd reads it, the setup pair
// into a temporary root, and the administrator rule with the system's own
// user and group database.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "admin_input/input_service.hpp"
#include "admin_input/test_process.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using remote::input::testing::Process;

TEST(InputServiceUnit, SystemdAcceptsTheUnit) {
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    const test_support::TempFolder dir("zerav-setup");
    std::ifstream in(ZERAV_INPUT_UNIT);
    std::ofstream out(dir / "zerav-input.service");
    for (std::string line; std::getline(in, line);) {
        out << (line.starts_with("ExecStart=") ? "ExecStart=/bin/true" : line) << "\n";
    }
    out.close();
    Process verify({"/usr/bin/systemd-analyze", "verify", (dir / "zerav-input.service").string()},
                   {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(verify.wait(), 0);
}

TEST(InputServiceSetup, InstallsAndRemovesEverything) {
    if (::geteuid() != 0) GTEST_SKIP() << "the setup pair runs as root";
    const test_support::TempFolder root("zerav-setup");
    const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ZERAV_INPUT_ROOT=" + root.string(),
                                       "PKEXEC_UID=1234"};
    Process setup({ZERAV_INPUT_SETUP}, env);
    EXPECT_TRUE(setup.line().starts_with("zerav-input-service-setup: systemd is not running here"));
    EXPECT_EQ(setup.wait(), 0);
    struct Expect {
        const char* path;
        mode_t mode;
    } files[] = {
        {"opt/talvo-zerav-input/ZeravInput", 0755},
        {"opt/talvo-zerav-input/zerav_input_helper", 0755},
        {"opt/talvo-zerav-input/unins000", 0755},
        {"etc/zerav-input/allowed-user", 0644},
        {"etc/systemd/system/zerav-input.service", 0644},
        {"opt/talvo-zerav-input", 0755},
        {"etc/zerav-input", 0755},
    };
    for (const Expect& f : files) {
        struct stat st {};
        ASSERT_EQ(::lstat((root / f.path).c_str(), &st), 0) << f.path;
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.path;
        EXPECT_EQ(st.st_uid, 0u) << f.path;
        EXPECT_EQ(st.st_gid, 0u) << f.path;
    }
    std::ifstream allowed(root / "etc/zerav-input/allowed-user");
    std::stringstream content;
    content << allowed.rdbuf();
    EXPECT_EQ(content.str(), "1234\n");

    Process without_user({ZERAV_INPUT_SETUP}, {env[0], env[1]});
    EXPECT_EQ(without_user.wait(), 1) << "no PKEXEC_UID";

    Process remove({(root / "opt/talvo-zerav-input/unins000").string()}, env);
    EXPECT_EQ(remove.wait(), 0);
    for (const char* path : {"opt/talvo-zerav-input", "etc/zerav-input", "etc/systemd/system/zerav-input.service"}) {
        EXPECT_FALSE(fs::exists(root / path)) << path;
    }
}

TEST(InputServiceLaunch, ExecFailureComesBackAsItsStatus) {
    remote::input::service::ServiceOptions options;
    const test_support::TempFolder dir("zerav-setup");
    options.service_folder = dir.path();
    options.helper = dir / "zerav_input_helper";  // missing
    const remote::input::PeerCredentials client{::getpid(), ::getuid(), ::getgid()};
    remote::input::service::HelperEntry started;
    EXPECT_EQ(remote::input::service::launch_helper(options, "{0123ABCD-4567-89EF-ABCD-0123456789AB}", client, started),
              2u);
    EXPECT_FALSE(started.pidfd.valid());
    std::ofstream(options.helper) << "not a program\n";
    fs::permissions(options.helper, fs::perms::owner_all);
    EXPECT_EQ(remote::input::service::launch_helper(options, "{0123ABCD-4567-89EF-ABCD-0123456789AB}", client, started),
              193u)
        << "ENOEXEC";
}

TEST(InputServiceAdministrator, RootYesNobodyNo) {
    EXPECT_TRUE(remote::input::service::is_administrator(0));
    EXPECT_FALSE(remote::input::service::is_administrator(65534));
}

}  // namespace
