#pragma once
// The release format that the runner verifies and the app's updater checks:
// the labels of the signed release text, the installer's file name
// ("zerav-<version>-<build>.run"), the marker files beside an installed
// program and the text that says apt updates the Debian package's copy.

namespace remote::release {

inline constexpr char kFormatLabel[] = "zerav-release1";  // 14 characters
inline constexpr char kPlatformLabel[] = "linux-amd64";   // 11 characters
inline constexpr char kChannelLabel[] = "stable";         // 6 characters
inline constexpr char kInstallerPrefix[] = "zerav-";
// A self-contained executable installer.
inline constexpr char kInstallerSuffix[] = ".run";
// Present beside the program only when the installer put this copy there: a
// build tree or a package-managed copy never updates itself.
inline constexpr char kUninstallerMarker[] = "ombrix-uninstall";
// Present beside the program installed by the Debian package, which apt
// updates.
inline constexpr char kPackageMarker[] = "ombrix-packaged";
// Why the package's copy offers no release, wherever the app says so.
inline constexpr char kPackageManagedText[] = "이 ZERAV는 Debian 패키지로 설치되어 apt가 업데이트를 설치합니다.";

static_assert(sizeof kFormatLabel - 1 == 14 && sizeof kPlatformLabel - 1 == 11 && sizeof kChannelLabel - 1 == 6);

}  // namespace remote::release
