#pragma once
// A temporary folder of the test's own, removed with everything in it when
// the object ends.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

class TempFolder {
public:
    // Made under the system's temporary folder ($TMPDIR, else /tmp) as
    // "<prefix>.XXXXXX"; throws std::runtime_error when it cannot be made.
    explicit TempFolder(std::string_view prefix = "ombrix-test");
    ~TempFolder();
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace test_support
