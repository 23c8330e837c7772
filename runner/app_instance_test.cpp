// test-labels: unit
#include "runner/app_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_folder.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

TEST(AppInstanceTest, NamesFollowTheProfileFolder) {
    TempFolder temp;
    fs::create_directories(temp.path() / "Data");
    fs::create_directories(temp.path() / "data");
    fs::create_directory_symlink(temp.path() / "Data", temp.path() / "link");
    setenv("XDG_DATA_HOME", (temp.path() / "xdg").c_str(), 1);
    const std::string data = (temp.path() / "Data").string();
    const std::string default_name = runner::instance_name(temp.path() / "xdg" / "Vorrine");
    EXPECT_EQ(runner::default_profile_folder(), temp.path() / "xdg" / "Vorrine");

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected;  // name of the folder
    };
    const std::vector<Case> cases = {
        {"a folder", {"--profile-dir=" + data}, runner::instance_name(data)},
        {"the same folder through a link",
         {"--profile-dir=" + (temp.path() / "link").string()},
         runner::instance_name(data)},
        {"the same folder with dots",
         {"--profile-dir=" + (temp.path() / "data" / ".." / "Data").string()},
         runner::instance_name(data)},
        {"no switch", {"--background=true"}, default_name},
        {"a bare switch after a folder", {"--profile-dir=" + data, "--profile-dir="}, default_name},
        {"the last switch wins", {"--profile-dir=/elsewhere", "--profile-dir=" + data}, runner::instance_name(data)},
        {"upper case is not the switch", {"--PROFILE-DIR=" + data}, default_name},
        {"without =", {"--profile-dir", data}, default_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runner::instance_name(runner::profile_folder_of(c.arguments)), c.expected);
    }
    // Folders that differ only in case are different folders here.
    EXPECT_NE(runner::instance_name(temp.path() / "Data"), runner::instance_name(temp.path() / "data"));
    const std::string name = runner::instance_name(data);
    EXPECT_EQ(name.size(), 75u);
    EXPECT_EQ(name.rfind("TalvoZerav.", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 11), std::string::npos);

    unsetenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home != nullptr ? home : "";
    setenv("HOME", temp.path().c_str(), 1);
    EXPECT_EQ(runner::default_profile_folder(), temp.path() / ".local" / "share" / "Vorrine");
    unsetenv("HOME");
    EXPECT_THROW(
        {
            try {
                runner::default_profile_folder();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot locate app profile");
                throw;
            }
        },
        std::runtime_error);
    if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
}

TEST(AppInstanceTest, OnlyAPrivateRuntimeFolderIsAccepted) {
    TempFolder temp;
    const fs::path file = temp.path() / "file";
    std::ofstream(file) << "x";
    const fs::path open_folder = temp.path() / "open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    const fs::path link = temp.path() / "link";
    const fs::path own = temp.path() / "own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0700);
    fs::create_directory_symlink(own, link);
    struct Case {
        const char* name;
        fs::path folder;
        bool accepted;
    };
    const Case cases[] = {
        {"a file", file, false},
        {"a 0755 folder", open_folder, false},
        {"a link to a private folder", link, false},
        {"a relative path", "own", false},
        {"a private folder", own, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_EQ(runner::instance_runtime_folder(c.folder.c_str(), ::getuid()), c.folder);
        } else {
            try {
                runner::instance_runtime_folder(c.folder.c_str(), ::getuid());
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Cannot establish app instance");
            }
        }
    }
}

TEST(AppInstanceTest, ASecondStartInALongRuntimeFolderAsksTheFirstToShow) {
    toolkit::testing::application();
    TempFolder temp;
    // Far longer than a socket address can hold.
    fs::path runtime = temp.path();
    for (int i = 0; i < 4; ++i) runtime /= std::string(40, 'r');
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const std::vector<std::string> arguments = {"--profile-dir=" + (temp.path() / "profile").string()};

    runner::AppInstance first(runtime);
    ASSERT_TRUE(first.acquire(arguments));
    // Before the window is attached a second start only exits.
    {
        runner::AppInstance second(runtime);
        EXPECT_FALSE(second.acquire(arguments));
    }
    // Who listens as the instance (what an update's notice waits for): none
    // before the window is attached, then this process; asking is no request
    // to show.
    EXPECT_EQ(runner::instance_listener(runtime, first.name()), 0);
    int shown = 0;
    first.attach_window([&] { ++shown; });
    EXPECT_EQ(runner::instance_listener(runtime, first.name()), ::getpid());
    for (int round = 1; round <= 2; ++round) {
        runner::AppInstance second(runtime);
        EXPECT_FALSE(second.acquire(arguments));
        EXPECT_TRUE(toolkit::testing::run_until([&] { return shown == round; }));
    }
    EXPECT_EQ(runner::instance_listener(runtime, first.name()), ::getpid());
    toolkit::testing::drain_events();
    EXPECT_EQ(shown, 2);
    // Another folder is another instance.
    runner::AppInstance other(runtime);
    EXPECT_TRUE(other.acquire({"--profile-dir=" + (temp.path() / "other").string()}));
    // A socket left behind by a holder that died is replaced.
    {
        runner::AppInstance gone(runtime);
        EXPECT_TRUE(gone.acquire({"--profile-dir=" + (temp.path() / "third").string()}));
        gone.attach_window([] {});
    }
    runner::AppInstance again(runtime);
    EXPECT_TRUE(again.acquire({"--profile-dir=" + (temp.path() / "third").string()}));
    std::ofstream(runtime / (again.name() + ".sock")) << "stale";
    EXPECT_NO_THROW(again.attach_window([] {}));
}

}  // namespace
