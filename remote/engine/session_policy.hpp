#pragma once
// How the session thread takes its view of a connection from the session
// core: after every core operation it reads the core's policy and derives the
// user-visible status, the host's permission bits and system-key message, the
// arming and disarming of the host's injector and the viewer's acceptance of
// video. The sync context holds what that needs for the whole session.
//
// Two notions of "control granted" live here: the status field
// `control_granted` follows the core (viewer or host input active), while
// `injector_armed` says that this host armed its injector for the current
// grant. The host's input steps test the latter.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "remote/engine/session_control.hpp"
#include "remote/engine/session_control_messages.hpp"
#include "remote/engine/session_inbox.hpp"
#include "remote/engine/session_records.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/input/host_input.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/lan/user_action_channel.hpp"
#include "remote/media/dxva_h264_decoder.hpp"
#include "remote/media/gpu_color_converter.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/h264_types.hpp"

namespace remote::engine {

using remote::lan::RcSessionHandle;
using remote::lan::UserActionChannel;

// Raises std::runtime_error "<step> rejected (session core <n>)" for a
// non-zero result.
void check_core_status(RcResult result, std::string_view step);

// What the synchronisation needs of the peer connection.
class PeerLink {
public:
    virtual ~PeerLink() = default;
    virtual void send_control(std::span<const std::uint8_t> bytes) = 0;
    virtual void accept_video(bool accepted) = 0;
    // The connection's round-trip time in ms, 0 when unknown.
    virtual std::uint32_t rtt() { return 0; }
    // Bytes of control messages the connection still holds to send.
    virtual std::size_t control_buffered() { return 0; }
};

// The permission bits a host grants with an accepted request.
inline constexpr std::uint32_t kPermissionSecureAttention = 0x01;
inline constexpr std::uint32_t kPermissionSystemKeyBits = 0x1A;  // lock, run programs, settings pages
inline constexpr std::uint32_t kPermissionTaskManager = 0x04;    // always, while input control is active

// Viewer: its control ended on the host's side while the session goes on.
// The host keeps the reason in its own status; none travels with the end.
// The viewer tells apart what it knows itself (kControlEndedViewerSilentText).
inline constexpr std::string_view kControlEndedByHostText = "상대 PC에서 제어를 중단했습니다.";

class SyncContext {
public:
    using Clock = std::chrono::steady_clock;

    RcSessionHandle core;
    RcSessionPolicy policy{};
    SessionStatus* status = nullptr;
    std::shared_ptr<input::HostInput> host_input;  // host only
    bool host = true;
    std::shared_ptr<Inbox> inbox;
    std::uint32_t permission_mask = 0;  // granted with the accepted request
    bool security_service_available = false;
    std::optional<SystemKeyStatus> sent_system_keys;
    PeerLink* peer = nullptr;
    Bytes32 binding{};                       // the transcript digest
    SystemKeyStatus received_system_keys{};  // viewer: the last ZKS1
    UserActionChannel* user_actions = nullptr;
    bool injector_armed = false;
    std::optional<Clock::time_point> last_input;  // input liveness
    // Viewer: when its own input last went out under the current grant, and
    // when a silence in it longer than kInputLiveness last ended.
    std::optional<Clock::time_point> last_input_sent;
    std::optional<Clock::time_point> input_gap_ended;
    std::function<Clock::time_point()> clock;  // none: the viewer claims no silence
    bool video_accepted = false;
    media::H264Format video_format;  // the negotiated stream
    // Viewer decoding objects; the device is declared first so that it is
    // destroyed after the decoder and converter that borrow it.
    std::unique_ptr<media::GpuDevice> gpu;
    std::unique_ptr<media::DxvaH264Decoder> decoder;
    std::unique_ptr<media::GpuColorConverter> converter;
    std::optional<identity::AccessGrant> unattended_grant;
    bool clipboard_grant = false;  // host: the accepted request allowed the clipboard
    std::optional<HostFeatureResume> pending_restore;

    // Reads the core's policy and derives the status from it. When control
    // ends on the other side, or a request of the viewer is declined, the
    // viewer's `input_error` says so; a new request or grant clears what
    // `input_error` said of the last one.
    void sync_core_policy();

    // Viewer: one of its input events went out now.
    void input_sent(Clock::time_point now);

    // One core operation that may emit a control message: checked with
    // `step`, its message sent, the policy synchronised.
    using Emitting = RcResult (*)(RcSession*, std::uint8_t*, std::uint64_t, std::uint64_t*);
    void plain(Emitting operation, std::string_view step);
    void grant_input(std::uint64_t request_id, std::string_view step);
    void deny_input(std::uint64_t request_id, std::string_view step);
    void accept_permissions(bool with_input, std::string_view step);

    // Host: grants an unattended request ("trusted_device" or "password").
    void authorize_local_access(const identity::AccessGrant& grant, std::string_view authorization);
    // Drops a pending restoration, revokes on the injector (a failure becomes
    // `input_error`), disarms and revokes in the core.
    void revoke_input_control();
    // A revocation asked for from outside: takes the Inbox's flag and, when it
    // was set, revokes.
    void check_revocation();
    // Viewer: a received "ZKS1" (decoded with the binding, kept for the next sync).
    void receive_system_keys(std::span<const std::uint8_t> bytes);

private:
    // Runs `call` with a 112-byte output buffer, checks, sends, synchronises.
    using Call = std::function<RcResult(std::uint8_t* out, std::uint64_t capacity, std::uint64_t* written)>;
    void emit(std::string_view step, const Call& call);
    void send(std::span<const std::uint8_t> message);
    void revoke_on_injector();

    // Viewer: its own input had stopped going out for longer than the
    // host's liveness limit, or such a silence has just ended.
    bool viewer_input_went_silent() const;

    bool revoking_here_ = false;  // this side revokes in the core
};

}  // namespace remote::engine
