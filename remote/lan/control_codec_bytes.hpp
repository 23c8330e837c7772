#pragma once
// The session-bound start shared by the optional-feature control codecs
// (cursor, display list, network budget): a four-byte magic, then the
// 32-byte session binding.

#include <string_view>

#include "remote/common/bytes.hpp"
#include "remote/common/text.hpp"

namespace remote::lan::codec {

inline void write_magic_and_binding(ByteWriter& out, std::string_view magic, const Bytes32& binding) {
    out.text(magic);
    out.bytes(binding);
}

// Reads the magic and the binding; whether both are the expected ones.
inline bool read_magic_and_binding(ByteReader& in, std::string_view magic, const Bytes32& binding) {
    const bool magic_matches = in.match(magic);
    const bool binding_matches = in.match(binding);
    return magic_matches && binding_matches;
}

}  // namespace remote::lan::codec
