#pragma once
// "ZAQ1"/"ZAR1": a viewer holding input control asks the host to start a
// program or to open a settings page; the host validates the request, runs it
// when the viewer's grant and the permission bits allow it, and answers with a
// Win32-style result. One request is outstanding at a time; the viewer gives a
// request up on its own deadline and then ignores a late answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/common/bytes.hpp"
#include "remote/common/process.hpp"
#include "remote/common/text.hpp"

namespace remote::lan {

// Failure texts (std::invalid_argument).
inline constexpr std::string_view kUserActionInvalidBindingText = "Invalid remote action session binding";
inline constexpr std::string_view kUserActionUnexpectedRequestText = "Unexpected or replayed remote action request";
inline constexpr std::string_view kUserActionEmbeddedNulText = "Embedded NUL in remote action";
inline constexpr std::string_view kUserActionInvalidUtf8Text = "Invalid UTF-8 in remote action";
inline constexpr std::string_view kUserActionUnknownText = "Unknown remote user action";
inline constexpr std::string_view kUserActionTextBoundText = "Remote action text exceeds its bound";
inline constexpr std::string_view kUserActionAbsolutePathText = "Use an absolute executable path on the remote PC";
inline constexpr std::string_view kUserActionSettingsPageText = "Only a Windows settings page is allowed";
inline constexpr std::string_view kUserActionPendingText = "Another remote action is pending";
inline constexpr std::string_view kUserActionSequenceExhaustedText = "Remote action sequence exhausted";
inline constexpr std::string_view kUserActionInvalidCounterText = "Invalid remote action generation or sequence";
inline constexpr std::string_view kUserActionUnexpectedResultText = "Unexpected remote action result";
inline constexpr std::string_view kUserActionMismatchText = "Remote action result does not match request";
inline constexpr std::string_view kUserActionInvalidLengthsText = "Invalid remote action lengths";

inline constexpr std::uint32_t kUserActionRunProgram = 1;
inline constexpr std::uint32_t kUserActionOpenSettings = 2;

inline constexpr std::size_t kMaxUserActionTarget = 4096;
inline constexpr std::size_t kMaxUserActionArguments = 8192;
inline constexpr std::size_t kUserActionRequestHeaderSize = 64;
inline constexpr std::size_t kUserActionResultSize = 56;
inline constexpr std::size_t kMaxUserActionRequest =
    kUserActionRequestHeaderSize + kMaxUserActionTarget + kMaxUserActionArguments;

// Results beyond the shared status numbers.
inline constexpr std::uint32_t kUserActionNoAssociation = 1155;  // no program handles the page

struct UserRequest {
    std::uint32_t kind = 0;  // kUserActionRunProgram or kUserActionOpenSettings
    std::string target;      // absolute program path, or "ms-settings:<page>"
    std::string arguments;   // program arguments, shell-style quoting; empty for a settings page
};

// What the session knows at the moment of a send or receive.
struct UserActionContext {
    bool allowed = false;               // input control active (viewer: and generation current)
    std::uint64_t generation = 0;       // control generation
    std::uint32_t system_permissions = 0;
};

// 8 for kind 1, 16 for kind 2. Throws std::invalid_argument "Unknown remote
// user action" for any other kind.
std::uint32_t user_action_permission_bit(std::uint32_t kind);

// Throws std::invalid_argument with the first rule the request breaks:
//   "Unknown remote user action", "Remote action text exceeds its bound",
//   "Embedded NUL in remote action", "Invalid UTF-8 in remote action",
//   "Use an absolute executable path on the remote PC" (kind 1: the target
//   begins with "/" and holds no double quote, CR or LF),
//   "Only a Windows settings page is allowed" (kind 2: no arguments and
//   "ms-settings:" followed only by ASCII letters, digits and hyphens).
void validate_user_request(const UserRequest& request);

// The desktop settings program that settings pages open in, and the panel
// argument a page maps to: std::nullopt for a page without a known panel, an
// empty text for the bare prefix (the program's main view).
inline constexpr std::string_view kDesktopSettingsProgram = "/usr/bin/gnome-control-center";
std::optional<std::string> settings_panel_for(std::string_view target);

// Splits an argument text the way a POSIX shell splits words, without any
// expansion: blanks, tabs, CR and LF separate words; single quotes keep
// everything literally; inside double quotes a backslash escapes only
// '"', '\', '$', '`' and a line feed; outside quotes a backslash keeps the
// next character. std::nullopt for an unterminated quote or a trailing
// backslash.
std::optional<std::vector<std::string>> split_arguments(std::string_view text);

// Programs start through the shared process module: directly, without a
// shell, every descriptor from 3 up closed, and reaped in the background.
using remote::SpawnOutcome;
using remote::spawn_program;

// Validates (its errors propagate) and runs the request; returns 0 or a
// Win32-style result: kind 1 starts the program with its split arguments
// (87 for arguments that do not split); kind 2 starts `settings_program` with
// the page's panel, or answers 1155 when the page has no known panel or the
// settings program is not installed.
std::uint32_t execute_user_request(const UserRequest& request,
                                   std::string_view settings_program = kDesktopSettingsProgram);

class UserActionChannel {
public:
    using SendCallback = std::function<void(std::vector<std::uint8_t>)>;
    using ExecuteCallback = std::function<std::uint32_t(const UserRequest&)>;

    UserActionChannel(bool host, const Bytes32& binding, SendCallback send, ExecuteCallback execute);

    // Viewer. Validates the request (its errors propagate); throws
    // std::invalid_argument "Another remote action is pending" on a host or
    // while a request is outstanding, "Remote action sequence exhausted" when
    // no sequence is left. A context that does not allow the kind records the
    // local refusal 5 and sends nothing.
    void send_request(const UserActionContext& context, const UserRequest& request);

    // Both. The host validates, executes when allowed and answers; the viewer
    // completes its pending request. Every refusal is a std::invalid_argument;
    // results older than the last completed one are ignored.
    void receive(const UserActionContext& context, std::span<const std::uint8_t> bytes);

    // Viewer: gives the pending request up with the result 1460.
    void expire_pending();

    bool host() const noexcept { return host_; }
    bool pending() const noexcept { return pending_.has_value(); }
    std::uint32_t last_result() const noexcept { return last_result_; }
    std::uint64_t last_completed_sequence() const noexcept { return last_completed_; }
    std::uint64_t last_accepted_sequence() const noexcept { return last_accepted_; }
    std::uint64_t send_sequence() const noexcept { return send_sequence_; }

private:
    // The rest of a request after its common start; `reader` stands at the kind.
    void receive_request(const UserActionContext& context, bool request_magic, ByteReader& reader,
                         std::uint64_t generation, std::uint64_t sequence);

    bool host_;
    Bytes32 binding_;
    SendCallback send_;
    ExecuteCallback execute_;
    std::uint64_t send_sequence_ = 0;
    std::uint64_t last_accepted_ = 0;
    std::uint64_t last_completed_ = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pending_;  // generation, sequence
    std::uint32_t last_result_ = 0;
};

}  // namespace remote::lan
