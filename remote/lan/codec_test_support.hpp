#pragma once
// Helpers shared by the tests of the control-message codecs.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "remote/common/text.hpp"

namespace remote::lan::testing {

// A 32-byte session binding with every byte `fill`.
inline Bytes32 binding_of(std::uint8_t fill) {
    Bytes32 b;
    b.fill(fill);
    return b;
}

}  // namespace remote::lan::testing
