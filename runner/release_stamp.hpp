#pragma once
// What this build of the runner is: its version text, its build number (also
// the floor an update's build must exceed) and the key releases must be
// signed with. Set at configure time (OMBRIX_VERSION, OMBRIX_BUILD_NUMBER,
// OMBRIX_RELEASE_KEY); defined in one file of their own so that a program can
// be linked with another stamp.

#include <cstdint>
#include <optional>
#include <string>

#include "remote/identity/p256.hpp"

namespace runner {

// "<version>+<build>", for example "0.3.8+30".
std::string runner_version();
std::int32_t runner_build();

// The release-signing key of this build, or none when the build has none
// (every release then fails its signature check).
std::optional<remote::identity::PublicKey> built_in_release_key();

// The key from its 128 lower-case hex digits (X then Y); none for an empty
// text; invalid_argument for anything else.
std::optional<remote::identity::PublicKey> release_key_from_hex(std::string_view text);

}  // namespace runner
