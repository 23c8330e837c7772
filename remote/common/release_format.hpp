#pragma once
// The release format that the runner verifies and the app's updater checks:
// the labels of the signed release text, the installer's file name
// ("zerav-<version>-<build>.run") and the marker file that the installer
// leaves beside the program it installed.

namespace remote::release {

inline constexpr char kFormatLabel[] = "zerav-release1";   // 14 characters
inline constexpr char kPlatformLabel[] = "linux-amd64";    // 11 characters
inline constexpr char kChannelLabel[] = "stable";          // 6 characters
inline constexpr char kInstallerPrefix[] = "zerav-";
// A self-contained executable installer.
inline constexpr char kInstallerSuffix[] = ".run";
// Present beside the program only when the installer put this copy there: a
// build tree or a package-managed copy never updates itself.
inline constexpr char kUninstallerMarker[] = "ombrix-uninstall";
// Present beside the program installed by the Debian package, which apt
// updates.
inline constexpr char kPackageMarker[] = "ombrix-packaged";

static_assert(sizeof kFormatLabel - 1 == 14 && sizeof kPlatformLabel - 1 == 11 && sizeof kChannelLabel - 1 == 6);

}  // namespace remote::release
