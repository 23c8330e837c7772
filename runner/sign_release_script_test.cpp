// scripts/sign-release against the runner's own release check: the metadata
// it writes for an installer, signed with a key made here by OpenSSL, passes
// ReleaseInfo::verify with the public key the script prints for
// -DOMBRIX_RELEASE_KEY=, and the installer passes verify_installer; one
// character changed in any signed field, or one byte of the installer, is
// refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "runner/release_info.hpp"
#include "testing/error_text.hpp"
#include "testing/shell_command.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using runner::ReleaseInfo;
using test_support::read_text;
using test_support::run_logged;

std::string installer_error(const ReleaseInfo& release, const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error = test_support::error_of([&] { release.verify_installer(fd); });
    ::close(fd);
    return error;
}

TEST(SignReleaseScript, ItsMetadataVerifiesWithTheRunnersCheck) {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is missing";
    test_support::TempFolder temp;
    std::string output;
    const fs::path key = temp.path() / "key.pem";
    ASSERT_EQ(run_logged("openssl ecparam -name prime256v1 -genkey -noout -out '" + key.string() + "'",
                         temp.path() / "key.log", output),
              0)
        << output;
    ASSERT_EQ(run_logged("'" SOURCE_DIR "/scripts/sign-release' --public-key '" + key.string() + "'",
                         temp.path() / "public.log", output),
              0)
        << output;
    const auto public_key = runner::release_key_from_hex(output.substr(0, output.find('\n')));
    ASSERT_TRUE(public_key.has_value());

    const fs::path installer = temp.path() / "zerav-1.2.3-31.run";
    std::ofstream(installer, std::ios::binary) << "#!/bin/sh\necho release\n" << std::string(70000, 'x');
    ASSERT_EQ(run_logged("'" SOURCE_DIR "/scripts/sign-release' '" + key.string() + "' '" + installer.string() + "'",
                         temp.path() / "sign.log", output),
              0)
        << output;
    const nlohmann::json metadata = nlohmann::json::parse(read_text(installer.string() + ".json"));
    EXPECT_EQ(metadata["schema"], 1);
    EXPECT_EQ(metadata["platform"], "linux-amd64");
    EXPECT_EQ(metadata["channel"], "stable");
    ReleaseInfo release;
    release.version = metadata["version"].get<std::string>();
    release.build = metadata["build"].get<std::int64_t>();
    release.size = metadata["size"].get<std::int64_t>();
    release.sha256 = metadata["sha256"].get<std::string>();
    release.filename = metadata["filename"].get<std::string>();
    release.signature = metadata["signature"].get<std::string>();
    EXPECT_EQ(release.version, "1.2.3");
    EXPECT_EQ(release.build, 31);
    EXPECT_EQ(release.size, static_cast<std::int64_t>(fs::file_size(installer)));
    EXPECT_EQ(release.filename, "zerav-1.2.3-31.run");
    EXPECT_EQ(test_support::error_of([&] { release.verify(30, public_key); }), "");
    EXPECT_EQ(installer_error(release, installer), "");

    // One character of each signed field changed (kept in form): refused.
    struct Case {
        const char* name;
        std::function<void(ReleaseInfo&)> change;
    };
    const auto flip = [](char c) { return c == '0' ? '1' : '0'; };
    const std::vector<Case> cases = {
        {"version",
         [](ReleaseInfo& r) {
             r.version = "1.2.4";
             r.filename = "zerav-1.2.4-31.run";
         }},
        {"build",
         [](ReleaseInfo& r) {
             r.build = 32;
             r.filename = "zerav-1.2.3-32.run";
         }},
        {"size", [](ReleaseInfo& r) { r.size += 1; }},
        {"sha256", [&](ReleaseInfo& r) { r.sha256[5] = flip(r.sha256[5]); }},
        {"signature", [&](ReleaseInfo& r) { r.signature[127] = flip(r.signature[127]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseInfo changed = release;
        c.change(changed);
        EXPECT_EQ(test_support::error_of([&] { changed.verify(30, public_key); }),
                  "Release signature verification failed");
    }
    // Another key: refused.
    std::array<std::uint8_t, 64> other = *public_key;
    other[63] ^= 1;
    EXPECT_NE(test_support::error_of([&] { release.verify(30, other); }), "");

    // One byte of the installer changed.
    std::string bytes = read_text(installer);
    bytes[bytes.size() / 2] = 'y';
    std::ofstream(installer, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(installer_error(release, installer), "Installer SHA-256 mismatch");
}

}  // namespace
