#pragma once
// Failure exceptions shared by every area, and the one mapping from errno to
// the Windows-style status numbers that travel between our processes and to
// the app (0 success, 5 access denied, 87 invalid parameter, ...).

#include <cstdint>
#include <string_view>

namespace remote {

// Win32-compatible status numbers used on pipes and in app-visible results.
namespace status {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kBadExeFormat = 193;
inline constexpr std::uint32_t kPipeBusy = 231;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kPipeNotConnected = 233;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kElevationRequired = 740;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kCancelled = 1223;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kInternalError = 1359;
inline constexpr std::uint32_t kInvalidSid = 1337;
inline constexpr std::uint32_t kInvalidState = 5023;
}  // namespace status

// Maps an errno value to the status number of the same meaning; an errno
// without a counterpart maps to kInternalError. 0 maps to 0.
std::uint32_t win32_status_from_errno(int err) noexcept;

// Throws std::runtime_error "<operation> failed (Win32 <code>)", the code in
// unsigned decimal. For status numbers that really are Win32-style statuses.
[[noreturn]] void throw_win32_failure(std::uint32_t code, std::string_view operation);

// Throws std::runtime_error "<step> failed (errno <err>)" for a failed system call.
[[noreturn]] void throw_errno_failure(std::string_view step, int err);

// The same, reading errno itself.
[[noreturn]] void throw_last_errno(std::string_view step);

// Throws std::runtime_error "<step> failed (errno <code>)" for a socket call.
[[noreturn]] void throw_wsa_failure(std::string_view step, int code);

}  // namespace remote
