#include "remote/identity/release_signing.hpp"

namespace remote::identity {

std::string release_file_name(std::string_view version, std::int64_t build) {
    std::string name = "zerav-";
    name.append(version).append("-").append(std::to_string(build)).append(kInstallerSuffix);
    return name;
}

std::string release_signed_text(std::string_view version, std::int64_t build, std::int64_t size,
                                std::string_view sha256_hex, std::string_view file_name) {
    std::string text;
    text.append(kReleaseFormatLabel).append("\n");
    text.append(kReleasePlatformLabel).append("\n");
    text.append(kReleaseChannelLabel).append("\n");
    text.append(version).append("\n");
    text.append(std::to_string(build)).append("\n");
    text.append(std::to_string(size)).append("\n");
    text.append(sha256_hex).append("\n");
    text.append(file_name);
    return text;
}

}  // namespace remote::identity
