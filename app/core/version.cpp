#include "app/core/version.hpp"

namespace app {

std::string displayAppVersion(std::string_view version) {
    std::string shown(version.substr(0, version.find('+')));
    if (shown.find("-beta.") != std::string::npos) shown += " (Beta)";
    return shown;
}

}  // namespace app
