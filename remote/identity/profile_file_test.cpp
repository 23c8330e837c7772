// test-labels: unit
#include "remote/identity/profile_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "remote/identity/identity_test_support.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::folder_entries;
using testing::mode_of;
using testing::read_all;
using testing::write_all;

class ProfileFileTest : public testing::ScratchFolder {};

TEST_F(ProfileFileTest, WritesPrivateFileInPrivateFolderAndReadsItBack) {
    const fs::path folder = root() / "a" / "b";
    create_private_directories(folder);
    EXPECT_EQ(mode_of(root() / "a"), 0700u);
    EXPECT_EQ(mode_of(folder), 0700u);

    const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
    write_file_atomically(folder / "f.bin", bytes, false);
    EXPECT_EQ(mode_of(folder / "f.bin"), 0600u);
    EXPECT_EQ(read_bounded_file(folder / "f.bin", 5), bytes);
    EXPECT_EQ(folder_entries(folder), std::vector<fs::path>{"f.bin"});

    const std::vector<std::uint8_t> next = {9};
    write_file_atomically(folder / "f.bin", next, true);
    EXPECT_EQ(read_bounded_file(folder / "f.bin", 5), next);
    EXPECT_EQ(folder_entries(folder), std::vector<fs::path>{"f.bin"});
}

TEST_F(ProfileFileTest, NeverReplacePublishFailsOnExistingFileAndLeavesNoTemporary) {
    const fs::path path = root() / "device-key.dpapi";
    write_all(path, {7, 7, 7});
    try {
        write_file_atomically(path, std::vector<std::uint8_t>{1, 2}, false);
        FAIL() << "publish replaced an existing file";
    } catch (const FileError& e) {
        EXPECT_EQ(e.step(), file_step::kPublish);
        EXPECT_EQ(e.error(), EEXIST);
        EXPECT_STREQ(e.what(), "Publish identity/history file failed (errno 17)");
    }
    EXPECT_EQ(read_all(path), (std::vector<std::uint8_t>{7, 7, 7}));
    EXPECT_EQ(folder_entries(root()), std::vector<fs::path>{"device-key.dpapi"});
}

TEST_F(ProfileFileTest, FailedReplaceLeavesTargetAndNoTemporary) {
    // A non-empty folder where the file should be: rename cannot replace it.
    const fs::path path = root() / "recent-devices.bin";
    fs::create_directories(path / "inner");
    try {
        write_file_atomically(path, std::vector<std::uint8_t>{1}, true);
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.step(), file_step::kPublish);
        EXPECT_EQ(e.error(), EISDIR);
    }
    EXPECT_TRUE(fs::is_directory(path / "inner"));
    EXPECT_EQ(folder_entries(root()), std::vector<fs::path>{"recent-devices.bin"});
}

TEST_F(ProfileFileTest, MissingFolderFailsAtTemporaryFile) {
    write_all(root() / "plain", {1});
    try {
        write_file_atomically(root() / "plain" / "x.bin", std::vector<std::uint8_t>{1}, true);
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.step(), file_step::kCreateTemp);
        EXPECT_STREQ(e.what(), "Create identity/history temporary file failed (errno 20)");
    }
}

TEST_F(ProfileFileTest, BoundedReadTable) {
    write_all(root() / "empty", {});
    write_all(root() / "four", {1, 2, 3, 4});
    fs::create_directory(root() / "folder");

    EXPECT_EQ(read_bounded_file(root() / "absent", 4), std::nullopt);
    const auto empty = read_bounded_file(root() / "empty", 4);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(read_bounded_file(root() / "four", 4)->size(), 4u);

    struct Case {
        const char* name;
        std::size_t limit;
        const char* text;
    } cases[] = {
        {"four", 3, "Identity/history file exceeds its format limit"},
        {"folder", 4, "Open identity/history file failed (errno 21)"},
        {"four/below", 4, "Open identity/history file failed (errno 20)"},
    };
    for (const Case& c : cases) {
        try {
            read_bounded_file(root() / c.name, c.limit);
            ADD_FAILURE() << c.name;
        } catch (const FileError& e) {
            EXPECT_STREQ(e.what(), c.text) << c.name;
        }
    }
}

TEST_F(ProfileFileTest, CreateDirectoriesNamesOperationAndPath) {
    write_all(root() / "file", {1});
    try {
        create_private_directories(root() / "file" / "profile");
        FAIL();
    } catch (const fs::filesystem_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("create_directories"), std::string::npos) << text;
        EXPECT_NE(text.find((root() / "file" / "profile").string()), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace remote::identity
