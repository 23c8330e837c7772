#pragma once
// Version texts for display.

#include <string>
#include <string_view>

namespace app {

// The part before the first "+", with " (Beta)" appended when that part
// contains "-beta.": "0.3.8+30" reads "0.3.8".
std::string displayAppVersion(std::string_view version);

}  // namespace app
