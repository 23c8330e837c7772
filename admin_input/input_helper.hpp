#pragma once
// The pieces of zerav_input_helper: checking its command line and owner,
// dropping root, reading the owner's environment, choosing the backend, and
// serving ZEI1 requests one at a time with its own HostInput.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/host_input.hpp"

namespace remote::input::helper {

// The longest socket name, and the longest socket path (sun_path less its NUL).
inline constexpr std::size_t kMaxSocketName = 100;
inline constexpr std::size_t kMaxSocketPath = 107;

// "Talvo.Zerav.Input." first, at most 100 bytes, no "/".
bool valid_socket_name(std::string_view name) noexcept;

// A process id the way std::stoul reads it (leading blanks and "+" accepted):
// 0 and the id; 13 without digits or above INT32_MAX; 87 for trailing text,
// 0, or a minus sign (stoul would wrap "-5" to a huge number that truncates
// to another pid).
std::uint32_t parse_process_id(const char* text, pid_t& id) noexcept;

struct Arguments {
    std::string name;
    pid_t owner = 0;
    pid_t watch = 0;  // 0: none
};
// 3 or 4 arguments (program name included) [87]; the name [87]; the ids.
std::uint32_t parse_arguments(int argc, const char* const* argv, Arguments& out) noexcept;

// The ids /proc/<pid>/status lists.
struct OwnerIds {
    uid_t uid = 0;   // real
    uid_t euid = 0;
    gid_t gid = 0;   // real
    std::vector<gid_t> groups;
};
std::optional<OwnerIds> parse_owner_status(std::string_view text);

// The owner's initial environment as /proc/<pid>/environ shows it: only the
// first 256 KiB are read, entries end with a NUL, values above 4096 bytes are
// ignored, and the first entry of a name counts.
inline constexpr std::size_t kEnvironBound = 256 * 1024;
inline constexpr std::size_t kEnvironValueBound = 4096;
struct OwnerEnvironment {
    std::optional<std::string> display;
    std::optional<std::string> xauthority;
    std::optional<std::string> home;
    std::optional<std::string> xdg_runtime_dir;
};
OwnerEnvironment parse_owner_environment(std::span<const std::uint8_t> bytes);

// The whole of a small /proc file, at most `bound` bytes; nothing when it
// cannot be read.
std::optional<std::string> read_proc_file(pid_t pid, const char* name, std::size_t bound);

// Drops to the ids: setgroups, setresgid, setresuid, then checks
// getresuid/getresgid and sets no-new-privileges. 0 or the failing step's status.
std::uint32_t drop_privileges(const OwnerIds& ids) noexcept;

// Whether some XI2 device of the display carries the "Device Node" property
// that the evdev and libinput drivers set: the server reads kernel devices,
// so uinput input reaches this display.
bool display_reads_kernel_devices(xcb_connection_t* conn);

// One request: `message` is what arrived (at most 4128 bytes). Shorter or
// refused by validate_helper_request: status 13. Kind 3 revokes control;
// kinds 1, 2 and 4 grant control first, then apply the event (kind 4 on the
// virtual desktop) or commit the text. Success answers 0 with the
// statistics; a failure the injector's last error, or 5023 when there is
// none, with zero statistics.
InputHelperReply handle_request(HostInput& input, std::span<const std::uint8_t> message);

struct LoopOptions {
    int idle_ms = 1500;   // no request for this long: revoke control
    int reply_ms = 1000;  // the reply must go within this
};

// Serves requests on the connected socket until it ends, one of `end_fds`
// (pidfds, a signalfd) becomes readable, a message does not fit the request
// (more than 4128 bytes, or none), or a reply cannot go; then revokes
// control. Returns 0, or 13 when a release at an idle time-out failed.
std::uint32_t serve(int socket, HostInput& input, std::span<const int> end_fds, const LoopOptions& options = {});

}  // namespace remote::input::helper
