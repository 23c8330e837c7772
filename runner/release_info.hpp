#pragma once
// Verification of a signed release and the start of its verified installer.
//
// A release is accepted only when it is newer than this runner's build, its
// metadata has the expected form, and its text is signed with the release
// key set at build time. Its installer must be exactly the signed bytes, in a
// file of this user in a folder of this user that no one else may enter
// (0700): the file is opened once and copied into a sealed memory file while
// it is hashed, and the shell runs that copy, so neither replacing nor
// rewriting the file after the check changes what runs.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "remote/common/release_format.hpp"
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
    // Size and SHA-256 of the open installer against the release; with
    // `copy_fd`, the bytes hashed are written there as they are read.
    void verify_installer(int fd, int copy_fd = -1) const;
};

struct InstallOptions {
    // The running program (its folder is the install folder); empty: /proc/self/exe.
    std::filesystem::path program;
    // Runs after the installer was verified, before it starts (tests).
    std::function<void()> after_verification;
    // The start options the installer starts the program again with.
    std::vector<std::string> restart_options;
};

// The installer runs as a script of this shell.
inline constexpr char kInstallerShell[] = "/bin/sh";
// The installer's environment variable with the start options to restart
// with, each followed by a line feed. An installer that does not know it
// restarts with the profile folder alone.
inline constexpr char kRestartOptionsVariable[] = "ZERAV_RESTART_OPTIONS";
inline constexpr char kInstallerOwnerText[] = "Installer must be owned by this user";
inline constexpr char kInstallerFolderText[] =
    "Installer folder must be owned by this user and closed to others (mode 0700)";

// The start options among `arguments` that a restart after an update keeps:
// --bind, --port, --discovery-port, --lookup-port and --background, in order.
std::vector<std::string> restart_options(const std::vector<std::string>& arguments);

// The refusal of a copy that its package manager updates.
inline constexpr const char* kPackageManagedText = remote::release::kPackageManagedText;

// Whether the program's folder holds the package's marker and not the
// installer's; a query failure other than not-found raises.
bool package_managed_copy(const InstallOptions& options);
// Raises kPackageManagedText for such a copy: a release is then never offered.
void refuse_package_managed_copy(const InstallOptions& options);

// Verifies the release and the installer at `installer_path` and starts it;
// returns the installer's process id once it runs (it is reaped in the
// background). Raises the texts of the release format on failure.
pid_t install_verified_update(const ReleaseInfo& release, const std::string& installer_path, std::int64_t minimum_build,
                              const std::string& profile_folder, const std::optional<remote::identity::PublicKey>& key,
                              const InstallOptions& options = {});

}  // namespace runner
