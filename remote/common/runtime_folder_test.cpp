// test-labels: unit
#include "remote/common/runtime_folder.hpp"
#include "testing/temp_folder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

class RuntimeFolder : public ::testing::Test {
protected:
    RuntimeFolder() {
        fs::create_directory(base / "tmp");
        ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
    }
    ~RuntimeFolder() override { ::unsetenv("TMPDIR"); }
    fs::path folder(const std::string& name, mode_t mode, uid_t owner) {
        const fs::path path = base / name;
        fs::create_directory(path);
        ::chmod(path.c_str(), mode);
        if (::chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
        return path;
    }
    test_support::TempFolder temp_{"runtime-folder"};
    std::filesystem::path base = temp_.path();
};

TEST_F(RuntimeFolder, TakesOnlyAPrivateXdgFolder) {
    const uid_t uid = ::geteuid();
    const fs::path fallback = base / "tmp" / ("ombrix-runtime-" + std::to_string(uid));
    const fs::path good = folder("good", 0700, uid);
    fs::create_directory_symlink(good, base / "link");
    struct Case {
        const char* name;
        std::string value;
        bool unset;
        fs::path expected;
    } cases[] = {
        {"private folder", good.string(), false, good},
        {"unset", "", true, fallback},
        {"relative", "good", false, fallback},
        {"symbolic link", (base / "link").string(), false, fallback},
        {"group-readable", folder("open", 0750, uid).string(), false, fallback},
        {"another owner", folder("other", 0700, 65534).string(), false, fallback},
        {"missing", (base / "missing").string(), false, fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote::runtime_folder_for(c.unset ? nullptr : c.value.c_str(), uid), c.expected) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RuntimeFolder, RefusesAFallbackThatIsNotPrivate) {
    const uid_t uid = ::geteuid();
    const fs::path fallback = base / "tmp" / ("ombrix-runtime-" + std::to_string(uid));
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0777);
    try {
        remote::runtime_folder_for(nullptr, uid);
        ADD_FAILURE() << "a world-writable fallback was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Runtime folder is not private");
    }
    fs::remove(fallback);
    fs::create_symlink(base, fallback);
    EXPECT_THROW(remote::runtime_folder_for(nullptr, uid), std::runtime_error);
}

}  // namespace
