#pragma once
// The fixed-size records between the main program, the security service, the
// administrator input service and the administrator input helper; all
// little-endian, each laid out in memory exactly as on the socket.
//   ZSS1: security service request and reply (8 bytes each)
//   ZIS1: helper launch request (84 bytes) and reply (12 bytes)
//   ZEI1: input helper request (4128 bytes) and reply (64 bytes)
// After a well-formed ZSS1 or ZIS1 reply the client writes the 4-byte magic
// as acknowledgement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote/common/input_event.hpp"
#include "remote/input/host_input.hpp"

namespace remote::input {

using Magic = std::array<char, 4>;
inline constexpr Magic kSecurityMagic{'Z', 'S', 'S', '1'};
inline constexpr Magic kServiceMagic{'Z', 'I', 'S', '1'};
inline constexpr Magic kHelperMagic{'Z', 'E', 'I', '1'};

struct SecurityServiceRequest {
    Magic magic = kSecurityMagic;
    std::uint32_t command = 0;  // 0 probe, 1 perform the system-keys action
};
struct SecurityServiceReply {
    Magic magic = kSecurityMagic;
    std::uint32_t status = 0;
};

// The braced GUID that names one helper socket: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
inline constexpr std::size_t kHelperGuidLength = 38;

struct HelperLaunchRequest {
    Magic magic = kServiceMagic;
    std::array<char16_t, kHelperGuidLength> guid{};
    char16_t terminator = 0;
    std::uint16_t reserved = 0;
};
struct HelperLaunchReply {
    Magic magic = kServiceMagic;
    std::uint32_t status = 0;
    std::uint32_t helper_pid = 0;
};

enum class HelperRequestKind : std::uint32_t {
    event = 1,                  // input event in primary-display coordinates
    text = 2,                   // UTF-8 text
    release = 3,                // release held input and disarm
    event_virtual_desktop = 4,  // input event in virtual-desktop coordinates
};

inline constexpr std::size_t kHelperTextBound = 4096;

struct InputHelperRequest {
    Magic magic = kHelperMagic;
    std::uint32_t kind = 0;
    RcInputEvent event{};
    std::uint32_t text_length = 0;
    std::array<char, kHelperTextBound> text{};
};
struct InputHelperReply {
    Magic magic = kHelperMagic;
    std::uint32_t status = 0;
    HostInputStats stats{};
};

static_assert(sizeof(SecurityServiceRequest) == 8 && sizeof(SecurityServiceReply) == 8);
static_assert(sizeof(HelperLaunchRequest) == 84 && offsetof(HelperLaunchRequest, guid) == 4 &&
              offsetof(HelperLaunchRequest, terminator) == 80 && offsetof(HelperLaunchRequest, reserved) == 82);
static_assert(sizeof(HelperLaunchReply) == 12 && offsetof(HelperLaunchReply, helper_pid) == 8);
static_assert(sizeof(InputHelperRequest) == 4128 && offsetof(InputHelperRequest, kind) == 4 &&
              offsetof(InputHelperRequest, event) == 8 && offsetof(InputHelperRequest, text_length) == 28 &&
              offsetof(InputHelperRequest, text) == 32);
static_assert(sizeof(InputHelperReply) == 64 && offsetof(InputHelperReply, stats) == 8);

// The bytes of a record as they go on the socket.
template <class Record>
std::span<const std::uint8_t, sizeof(Record)> record_bytes(const Record& record) noexcept {
    return std::span<const std::uint8_t, sizeof(Record)>(reinterpret_cast<const std::uint8_t*>(&record),
                                                         sizeof(Record));
}

// A record read from exactly its size in bytes carrying `magic`; nothing for
// any other length or magic. Nothing else is checked here.
template <class Record>
std::optional<Record> decode_record(std::span<const std::uint8_t> bytes, const Magic& magic) noexcept {
    if (bytes.size() != sizeof(Record) || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) {
        return std::nullopt;
    }
    Record record;
    std::memcpy(&record, bytes.data(), sizeof(Record));
    return record;
}

std::optional<SecurityServiceRequest> decode_security_request(std::span<const std::uint8_t> bytes) noexcept;
std::optional<SecurityServiceReply> decode_security_reply(std::span<const std::uint8_t> bytes) noexcept;
std::optional<HelperLaunchRequest> decode_launch_request(std::span<const std::uint8_t> bytes) noexcept;
std::optional<HelperLaunchReply> decode_launch_reply(std::span<const std::uint8_t> bytes) noexcept;
std::optional<InputHelperRequest> decode_helper_request(std::span<const std::uint8_t> bytes) noexcept;
std::optional<InputHelperReply> decode_helper_reply(std::span<const std::uint8_t> bytes) noexcept;

// The helper's own bounds (the magic, then by kind): kind 3 text length 0;
// kind 2 text length 1..4096; kinds 1 and 4 text length 0 and an event of
// type 1..6 within the per-type value table (a and b compared unsigned, wheel
// -12000..12000, key repeat 0..32); every other kind is refused.
bool validate_helper_request(const InputHelperRequest& request) noexcept;

// Whether `text` is a braced GUID: exactly 38 characters, "{" first, "}"
// last, "-" at 9, 14, 19 and 24, hexadecimal digits of either case elsewhere.
bool is_helper_guid(std::string_view text) noexcept;

// A new random GUID, braced, upper-case hexadecimal.
std::string new_helper_guid();

// The request naming `guid` (which must pass is_helper_guid).
HelperLaunchRequest make_launch_request(std::string_view guid) noexcept;

// The GUID of a well-formed request (magic, GUID form, NUL terminator);
// nothing otherwise. The reserved units are not read.
std::optional<std::string> launch_request_guid(const HelperLaunchRequest& request);

// The socket name of one helper launch: "Talvo.Zerav.Input." + GUID.
inline constexpr std::string_view kHelperSocketPrefix = "Talvo.Zerav.Input.";
std::string helper_socket_name(std::string_view guid);

}  // namespace remote::input
