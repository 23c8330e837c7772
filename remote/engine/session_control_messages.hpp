#pragma once
// Two small control messages of an approved session, both carrying the
// session binding (the transcript digest):
//   "ZHR1" (44 bytes): the host hands input control back to the viewer after
//          revoking it locally; magic, binding, u64 control generation.
//   "ZKS1" (52 bytes): the system actions and remote user actions the host
//          permits now, and the result of the last system action; magic,
//          binding, u64 generation, u32 permission bits (at most 31), u32 status.
// All integers little-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "remote/common/text.hpp"

namespace remote::engine {

inline constexpr std::size_t kHostRestoreMessageSize = 44;
inline constexpr std::size_t kSystemKeyMessageSize = 52;

// Permission bits of "ZKS1".
inline constexpr std::uint32_t kSystemKeySecureAttention = 1;
inline constexpr std::uint32_t kSystemKeyLock = 2;
inline constexpr std::uint32_t kSystemKeyTaskManager = 4;
inline constexpr std::uint32_t kSystemKeyRunProgram = 8;
inline constexpr std::uint32_t kSystemKeyOpenSettings = 16;
inline constexpr std::uint32_t kSystemKeyPermissionMask = 31;

inline constexpr std::string_view kInvalidHostRestoreText = "Invalid host control restoration";
inline constexpr std::string_view kInvalidSystemKeyPermissionsText = "Invalid system key permissions";
inline constexpr std::string_view kInvalidSystemKeyStatusText = "Invalid system key status";
inline constexpr std::string_view kInvalidSystemKeyBitsText = "Invalid system key permission bits";

struct SystemKeyStatus {
    std::uint64_t generation = 0;   // the control generation the permissions belong to
    std::uint32_t permissions = 0;  // kSystemKey* bits
    std::uint32_t status = 0;       // last system action: 0 success, an error code, 5 refused
    bool operator==(const SystemKeyStatus&) const = default;
};

// Appends the 44-byte message to `out`.
void encode_host_restore_message(std::vector<std::uint8_t>& out, const Bytes32& binding, std::uint64_t generation);
// The generation of an exactly 44-byte message with the magic and this
// binding; anything else throws std::runtime_error kInvalidHostRestoreText.
std::uint64_t decode_host_restore_message(std::span<const std::uint8_t> bytes, const Bytes32& binding);

// Appends the 52-byte message to `out`. Permissions above 31 throw
// std::invalid_argument kInvalidSystemKeyPermissionsText and append nothing.
void encode_system_key_message(std::vector<std::uint8_t>& out, const Bytes32& binding, const SystemKeyStatus& record);
// Wrong length, magic or binding throw std::runtime_error
// kInvalidSystemKeyStatusText; permissions above 31 throw std::runtime_error
// kInvalidSystemKeyBitsText.
SystemKeyStatus decode_system_key_message(std::span<const std::uint8_t> bytes, const Bytes32& binding);

}  // namespace remote::engine
