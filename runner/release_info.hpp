#pragma once
// Verification of a signed release and the start of its verified installer.
//
// A release is accepted only when it is newer than this runner's build, its
// metadata has the expected form, and its text is signed with the release
// key set at build time. Its installer must be exactly the signed bytes: the
// file is opened once, checked and hashed through that descriptor, and the
// installer is started from the same open file, so replacing the path after
// the check starts nothing else.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "remote/identity/p256.hpp"
#include "runner/release_stamp.hpp"
#include "toolkit/encodable_value.hpp"

namespace runner {


struct ReleaseInfo {
    std::string version;
    std::string sha256;
    std::string filename;
    std::string signature;
    std::int64_t build = 0;
    std::int64_t size = 0;

    // From the release map; a whole number may come as int32 or int64.
    // "invalid map<K, T> key" for a missing key, "bad variant access" for a
    // value of another type or arguments that are not a map.
    static ReleaseInfo from_map(const toolkit::EncodableValue& arguments);

    void verify(std::int64_t minimum_build, const std::optional<remote::identity::PublicKey>& key) const;
    std::string signed_text() const;
    // Size and SHA-256 of the open installer against the release.
    void verify_installer(int fd) const;
};

struct InstallOptions {
    // The running program (its folder is the install folder); empty: /proc/self/exe.
    std::filesystem::path program;
    // Runs after the installer was verified, before it starts (tests).
    std::function<void()> after_verification;
};

// The refusal of a copy that its package manager updates.
inline constexpr char kPackageManagedText[] =
    "This ZERAV was installed from its Debian package: apt installs its updates";

// Raises kPackageManagedText when the program's folder holds the package's
// marker and not the installer's: a release is then never offered.
void refuse_package_managed_copy(const InstallOptions& options);

// Verifies the release and the installer at `installer_path` and starts it;
// returns the installer's process id once it runs (it is reaped in the
// background). Raises the texts of the release format on failure.
pid_t install_verified_update(const ReleaseInfo& release, const std::string& installer_path,
                              std::int64_t minimum_build, const std::string& profile_folder,
                              const std::optional<remote::identity::PublicKey>& key,
                              const InstallOptions& options = {});

}  // namespace runner
