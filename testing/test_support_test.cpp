// The shared test support itself: temporary folders, child processes and the
// error text helper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/child_process.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_folder.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using Stream = ChildOptions::Stream;

TEST(TempFolder, MadePrivateAndRemovedWithItsContents) {
    fs::path kept;
    {
        TempFolder folder("support-test");
        kept = folder.path();
        ASSERT_TRUE(fs::is_directory(kept));
        EXPECT_THAT(kept.filename().string(), HasSubstr("support-test."));
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::create_directories(folder / "a" / "b");
        std::ofstream(folder / "a" / "b" / "file") << "x";
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(TempFolder, MovedFolderIsRemovedOnceByItsNewOwner) {
    TempFolder first("support-test");
    const fs::path path = first.path();
    TempFolder second(std::move(first));
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), path);
    EXPECT_TRUE(fs::is_directory(path));
}

TEST(ChildProcess, ExitCodeOutputAndEnvironment) {
    ChildOptions options;
    options.search_path = true;
    options.output = Stream::pipe;
    options.errors = Stream::to_output;
    options.environment = {"SUPPORT_TEST_VALUE=one two"};
    ChildProcess child({"sh", "-c", "echo \"$SUPPORT_TEST_VALUE\"; echo error >&2; printf tail; exit 3"}, options);
    EXPECT_EQ(child.read_line(), "one two");
    EXPECT_EQ(child.read_line(), "error");
    EXPECT_EQ(child.read_line(), "tail");
    EXPECT_EQ(child.read_line(), std::nullopt);
    EXPECT_EQ(child.wait(), 3);
    EXPECT_EQ(child.wait(), 3);
    EXPECT_FALSE(child.running());
}

TEST(ChildProcess, OnlyTheGivenEnvironmentWithoutInheriting) {
    ChildOptions options;
    options.inherit_environment = false;
    options.environment = {"ONLY=this"};
    options.output = Stream::pipe;
    ChildProcess child({"/usr/bin/env"}, options);
    EXPECT_EQ(child.read_all(), "ONLY=this\n");
    EXPECT_EQ(child.wait(), 0);
}

// cat with pipes on its input and output.
ChildProcess cat() {
    ChildOptions options;
    options.input = Stream::pipe;
    options.output = Stream::pipe;
    return ChildProcess({"/bin/cat"}, options);
}

TEST(ChildProcess, InputPipeAndStopBySignal) {
    ChildProcess child = cat();
    ASSERT_TRUE(child.write("hello\n"));
    EXPECT_EQ(child.read_line(), "hello");
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.stop(SIGTERM), 1000 + SIGTERM);
}

TEST(ChildProcess, EndsWhenItsInputCloses) {
    ChildProcess child = cat();
    ASSERT_TRUE(child.write("last"));
    child.close_input();
    EXPECT_EQ(child.read_all(), "last");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, HandedDownDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChildOptions options;
    options.descriptors = {{fds[1], 3}};
    ChildProcess child({"/bin/sh", "-c", "echo via-three >&3"}, options);
    ::close(fds[1]);
    char text[32] = {};
    EXPECT_EQ(::read(fds[0], text, sizeof text), 10);
    EXPECT_STREQ(text, "via-three\n");
    ::close(fds[0]);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, AProgramThatCannotStartThrows) {
    EXPECT_THAT([] { ChildProcess child({"/nonexistent/program"}); },
                ThrowsMessage<std::runtime_error>(HasSubstr("cannot start /nonexistent/program")));
}

TEST(ChildProcess, KilledAndReapedWhenDestroyed) {
    pid_t pid = 0;
    {
        ChildProcess child({"/bin/sleep", "infinity"});
        pid = child.pid();
        EXPECT_TRUE(child.running());
    }
    // Reaped: the pid no longer names a child of this process.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ErrorOf, TextOfTheGivenKindOnly) {
    EXPECT_EQ(error_of([] { throw std::invalid_argument("bad"); }), "bad");
    EXPECT_EQ(error_of([] {}), "");
    EXPECT_EQ(error_of<std::invalid_argument>([] { throw std::invalid_argument("narrow"); }), "narrow");
    EXPECT_THAT([] { error_of<std::invalid_argument>([] { throw std::runtime_error("other"); }); },
                ThrowsMessage<std::runtime_error>(StrEq("other")));
}

}  // namespace
}  // namespace test_support
