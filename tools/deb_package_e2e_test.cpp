// test-labels: e2e root
// The Debian package of this build: scripts/package makes it, lintian finds
// no error in it, dpkg installs it (its dependencies are already here), the
// input service's unit is installed but not enabled, the installed
// program starts on a private display, its update dialog (or, without a server
// address, its notice) says in Korean that apt updates it instead of offering
// the published release, it ends on SIGTERM with 0, and the package is removed
// again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/shell_command.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_programs.hpp"
#include "tools/two_instance_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::tools::testing::Desk;
using remote::tools::testing::Instance;
using remote::tools::testing::wait_for;
using test_support::on_path;
using test_support::read_text;
using test_support::run_logged;
using test_support::TempFolder;

// An exclusive lock on a file, taken once it is free and held while this
// lives: `fcntl` for dpkg's own locks, `flock` for the others.
class FileLock {
public:
    enum class Kind { fcntl, flock };
    FileLock(const char* path, Kind kind) : fd_(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
        if (fd_ < 0) return;
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        while ((kind == Kind::fcntl ? ::fcntl(fd_, F_SETLKW, &range) : ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {}
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// dpkg does not wait for its lock: while apt, or another dpkg, works on this
// machine it fails at once. This waits for dpkg's frontend lock as apt does
// and runs the dpkg command with it held (DPKG_FRONTEND_LOCKED tells dpkg so).
int run_dpkg(const std::string& arguments, const fs::path& log, std::string& output) {
    const FileLock frontend("/var/lib/dpkg/lock-frontend", FileLock::Kind::fcntl);
    return run_logged("DPKG_FRONTEND_LOCKED=1 dpkg " + arguments, log, output);
}

bool package_installed() {
    return std::system("dpkg-query -W -f='${Status}' ombrix 2>/dev/null | grep -q 'install ok installed'") == 0;
}

// Removes the package again, whatever happened.
struct Removal {
    ~Removal() {
        std::string output;
        (void)run_dpkg("--purge ombrix", "/dev/null", output);
    }
};

TEST(DebPackage, InstallsStartsQuitsAndRemoves) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it installs a package";
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps", "lintian", "makeself"})
        if (!on_path(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
    // One run of this test at a time on the machine (from any checkout): the
    // package it installs and removes is the machine's.
    const FileLock one_at_a_time("/tmp/.ombrix-deb-package-test.lock", FileLock::Kind::flock);
    if (package_installed()) GTEST_SKIP() << "a package ombrix is installed on this machine; the test leaves it alone";

    TempFolder temp;
    std::string output;
    ASSERT_EQ(run_logged("'" SOURCE_DIR "/scripts/package' --only deb --build-dir '" BUILD_DIR "' --out '" +
                             (temp.path() / "dist").string() + "'",
                         temp.path() / "package.log", output),
              0)
        << output;
    const fs::path deb = output.substr(0, output.find('\n'));
    ASSERT_TRUE(fs::is_regular_file(deb)) << output;
    EXPECT_TRUE(deb.filename().string().starts_with("ombrix_") && deb.filename().string().ends_with("_amd64.deb"));

    ASSERT_EQ(run_logged("dpkg-deb --field '" + deb.string() + "' Depends", temp.path() / "depends.log", output), 0);
    // libavcodec is opened at run time: its package is named by hand.
    for (const char* dependency : {"libqt6widgets6", "libgstreamer1.0-0", "libssl3", "gstreamer1.0-nice", "libavcodec"})
        EXPECT_NE(output.find(dependency), std::string::npos) << dependency << " in " << output;
    run_logged("lintian '" + deb.string() + "'", temp.path() / "lintian.log", output);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("E: ")) << line;

    Removal removal;
    // scripts/setup installs every package the .deb depends on, so dpkg
    // alone completes the install; a test never asks a mirror for one
    // (apt-get -f install would).
    ASSERT_EQ(run_dpkg("-i '" + deb.string() + "'", temp.path() / "dpkg.log", output), 0)
        << output << "\n(a dependency missing here belongs in scripts/setup)";
    ASSERT_TRUE(package_installed()) << output;
    EXPECT_TRUE(fs::is_regular_file("/usr/lib/ombrix/ombrix-packaged"));
    EXPECT_FALSE(fs::exists("/usr/lib/ombrix/ombrix-uninstall"));
    EXPECT_TRUE(fs::is_regular_file("/lib/systemd/system/zerav-input.service"));
    EXPECT_NE(read_text("/lib/systemd/system/zerav-input.service").find("ExecStart=/usr/lib/ombrix/ZeravInput\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/systemd/system/multi-user.target.wants/zerav-input.service"));
    EXPECT_EQ(read_text("/usr/share/applications/ombrix.desktop").find("Exec=/usr/bin/ombrix\n") == std::string::npos,
              false);

    // A release is published; the package's copy does not offer it. Asked
    // from the app menu, with or without a server address, it says that apt
    // updates it.
    std::ofstream(temp.path() / "package.run") << "#!/bin/sh\n";
    test_support::TestServerProcess server(ZERAV_TEST_SERVER,
                                           {"--release", "9.9.9", "99", (temp.path() / "package.run").string()});
    const std::string apt_updates = "이 ZERAV는 Debian 패키지로 설치되어 apt가 업데이트를 설치합니다.";
    struct Case {
        const char* name;
        std::string server;
        const char* where;  // the update dialog's error line, or the notice
    };
    const std::vector<Case> cases = {
        {"with a server", server.server(), "updateError"},
        {"without a server", "", "snackBarText"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The map of the case before is no answer of this one.
        fs::remove(temp.path() / "user" / "ui-map.json");
        Desk desk("deb");
        using runner::testing::free_loopback_port;
        Instance ombrix(desk, "/usr/bin/ombrix", temp.path() / "user",
                        Instance::Ports{free_loopback_port(SOCK_STREAM), free_loopback_port(SOCK_DGRAM),
                                        free_loopback_port(SOCK_DGRAM)},
                        {{"ZERAV_SERVER_URL", c.server}});
        // Opened from the app menu until it tells (the first clicks may come
        // before the app has its updater).
        const auto told = [&] { return ombrix.text(c.where) == apt_updates; };
        EXPECT_TRUE(wait_for(
            [&] {
                if (told()) return true;
                if (const auto item = ombrix.menu_item("업데이트 확인")) {
                    ombrix.click(*item);
                } else if (const auto menu = ombrix.widget("appMenu"); menu && menu->visible && menu->enabled) {
                    ombrix.click(*menu);
                }
                return wait_for(told, 2s);
            },
            90s))
            << ombrix.map().dump() << ombrix.log();
        EXPECT_FALSE(ombrix.widget("updateInstall").value_or(remote::tools::testing::Mapped{}).visible);

        ombrix.process().signal(SIGTERM);
        const runner::testing::ProcessEnd end = ombrix.process().wait(2min);
        EXPECT_TRUE(end.exited && end.code == 0) << end << "\n" << ombrix.log();
    }

    ASSERT_EQ(run_dpkg("--remove ombrix", temp.path() / "remove.log", output), 0) << output;
    EXPECT_FALSE(package_installed());
    EXPECT_FALSE(fs::exists("/usr/lib/ombrix/ombrix"));
    EXPECT_FALSE(fs::exists("/usr/bin/ombrix"));
}

}  // namespace
