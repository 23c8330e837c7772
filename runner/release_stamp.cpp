#include "runner/release_stamp.hpp"

#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "0.3.8"
#endif
#ifndef OMBRIX_BUILD_NUMBER
#define OMBRIX_BUILD_NUMBER 30
#endif
#ifndef OMBRIX_RELEASE_KEY
#define OMBRIX_RELEASE_KEY ""
#endif

namespace runner {

std::string runner_version() { return std::string(OMBRIX_VERSION) + "+" + std::to_string(OMBRIX_BUILD_NUMBER); }

std::int32_t runner_build() { return OMBRIX_BUILD_NUMBER; }

std::optional<remote::identity::PublicKey> built_in_release_key() { return release_key_from_hex(OMBRIX_RELEASE_KEY); }

}  // namespace runner
