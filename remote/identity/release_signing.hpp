#pragma once
// The signed release text and the names a Linux release is published under.
// Shared by the runner's release check, the app's updater and whoever signs
// releases (the test product server), so the three agree byte for byte.
//
// Signed text: eight ASCII lines joined by "\n", no line feed after the last:
//   format label, platform label, channel label, version, build (decimal),
//   size (decimal), sha256 (64 lower-case hex digits), file name.
// The signature is P-256 ECDSA over the SHA-256 of that text, r then s.

#include <cstdint>
#include <string>
#include <string_view>

namespace remote::identity {

inline constexpr std::string_view kReleaseFormatLabel = "zerav-release1";  // 14 characters
inline constexpr std::string_view kReleasePlatformLabel = "linux-amd64";   // 11 characters
inline constexpr std::string_view kReleaseChannelLabel = "stable";         // 6 characters
inline constexpr std::string_view kInstallerSuffix = ".run";
inline constexpr std::string_view kUninstallerMarker = "ombrix-uninstall";

static_assert(kReleaseFormatLabel.size() == 14 && kReleasePlatformLabel.size() == 11 &&
              kReleaseChannelLabel.size() == 6);

// "zerav-" + version + "-" + build + ".run".
std::string release_file_name(std::string_view version, std::int64_t build);

std::string release_signed_text(std::string_view version, std::int64_t build, std::int64_t size,
                                std::string_view sha256_hex, std::string_view file_name);

}  // namespace remote::identity
