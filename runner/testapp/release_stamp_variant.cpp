// The release stamp of the test-only programs ombrix-stamp-v1 and -v2: the
// version and build number from their compile definitions and the release key
// from ZERAV_TEST_RELEASE_KEY, so that a test signs releases with a key it made
// itself. Linked before lib_runner, it takes the place of release_stamp.cpp.
#include <cstdlib>

#include "runner/release_stamp.hpp"

namespace runner {

std::string runner_version() { return std::string(STAMP_VERSION) + "+" + std::to_string(STAMP_BUILD_NUMBER); }

std::int32_t runner_build() { return STAMP_BUILD_NUMBER; }

std::optional<remote::identity::PublicKey> built_in_release_key() {
    const char* key = std::getenv("ZERAV_TEST_RELEASE_KEY");
    return release_key_from_hex(key != nullptr ? key : "");
}

}  // namespace runner
