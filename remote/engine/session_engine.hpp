#pragma once
// The engine through which the runner drives remote sessions: at most one
// host or viewer session at a time, each on its own session thread. Every
// operation is called on the runner's main thread and returns quickly; it
// either queues work for the session thread in the session's Inbox or sets
// one of the Inbox's flags. Only stop, start (which stops first) and
// arm_admin_input wait for the session thread.
//
// Locks: the engine mutex guards the status and the references to the
// current Inbox and host injector. When both are needed the engine mutex is
// taken before the Inbox mutex; the Inbox's input mutex is never held
// together with the engine mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "remote/common/input_event.hpp"
#include "remote/common/runner_services.hpp"
#include "remote/engine/session_engine_api.hpp"
#include "remote/engine/session_inbox.hpp"
#include "remote/engine/session_records.hpp"
#include "remote/input/host_input.hpp"
#include "remote/identity/p256.hpp"
#include "remote/lan/signal_message.hpp"
#include "remote/lan/user_action_channel.hpp"
#include "remote/media/h264_encoder_backend.hpp"
#include "remote/peer/peer.hpp"

namespace remote::engine {

using remote::lan::SignalMessage;

// The code of a UserCommand: what the session thread asks of the session core.
enum SessionCommand : std::int32_t {
    kCommandConfirm = 0,
    kCommandApproveViewing = 1,
    kCommandRejectViewing = 2,
    kCommandRequestInput = 3,
    kCommandGrantInput = 4,
    kCommandDenyInput = 5,
    kCommandRevokeInput = 6,  // handled on the caller's thread, never queued
    kCommandAcceptView = 7,
    kCommandAcceptControl = 8,
};

// Permission bits of an accepted connection request.
inline constexpr std::uint32_t kPermissionMask = 0xFB;
inline constexpr std::uint32_t kPermissionSound = 0x20;
inline constexpr std::uint32_t kPermissionSessionWindow = 0x40;
inline constexpr std::uint32_t kPermissionElevatedWindows = 0x80;

inline constexpr std::string_view kSessionRunningText = "Stop the current session before starting another";
inline constexpr std::string_view kInvalidSessionOptionsText = "Invalid LAN port or image quality";
inline constexpr std::string_view kIdentityRequiredText = "A persistent device identity is required";
inline constexpr std::string_view kNoConnectionRequestText = "No active connection request";
inline constexpr std::string_view kInvalidPermissionMaskText = "Invalid system permission mask";
inline constexpr std::string_view kAudioVolumeRangeText = "Audio volume must be 0..100";
inline constexpr std::string_view kAudioVolumeRefusedText = "현재 연결에서 사운드 볼륨을 변경할 수 없습니다.";
inline constexpr std::string_view kAudioPermissionText = "이 연결에는 사운드 공유 권한이 없습니다.";
inline constexpr std::string_view kAdminInputRefusedText = "현재 세션에 관리자 창 제어 권한이 없습니다.";
inline constexpr std::string_view kAdminInputEndedText = "관리자 입력 준비 중 연결이 종료됐습니다.";
inline constexpr std::string_view kSystemActionRefusedText = "The host has not enabled this system action";
inline constexpr std::string_view kPasswordLengthText = "Password requires 1..256 UTF-8 bytes";
inline constexpr std::string_view kPasswordRefusedText = "Password authentication is not available for this request";
inline constexpr std::string_view kQualityRefusedText = "Video quality cannot change in this session state";
inline constexpr std::string_view kQualityChoiceText = "Unsupported video quality choice";
inline constexpr std::string_view kUnknownMonitorText = "Unknown monitor";
inline constexpr std::string_view kTextLengthText = "Text must contain 1..1024 UTF-8 bytes";
inline constexpr std::string_view kTextRefusedText = "The host has not granted this text request";
inline constexpr std::string_view kUserRequestRefusedText = "상대 PC가 이 실행/설정 요청을 허용하지 않았습니다.";
inline constexpr std::string_view kListeningDetail = "상대방의 연결 요청을 기다립니다.";
inline constexpr std::string_view kEndedDetail = "연결이 종료되었습니다.";
inline constexpr std::string_view kDiscoveringDetail = "내부망에서 상대 PC를 찾고 있습니다.";
inline constexpr std::string_view kConnectingDetail = "암호화된 연결과 실제 인증서 지문을 확인합니다.";
inline constexpr std::string_view kHostActiveDetail = "화면 보기 허용됨 · 화면을 전송 중입니다.";
inline constexpr std::string_view kViewerActiveDetail = "승인된 상대 화면을 수신 중입니다.";
inline constexpr std::string_view kAnswerChangedText = "Viewer answer changed the session or media parameters";
inline constexpr std::string_view kExpectedOfferText = "Expected the host offer";
inline constexpr std::string_view kPeerCodeMismatchText = "상대 기기 코드 또는 저장된 기기 키가 일치하지 않습니다.";
inline constexpr std::string_view kWanPeerKeyMismatchText = "서버의 기기 키와 실제 연결 상대가 일치하지 않습니다.";
inline constexpr std::string_view kSignatureFailedText = "기기 서명을 확인하지 못해 연결을 중단했습니다.";
inline constexpr std::string_view kCaptureRateText = "Read capture display rate failed";
inline constexpr std::string_view kNoSpsText =
    "Encoder did not expose the SPS needed for authenticated media negotiation";
inline constexpr std::string_view kNotBaselineText = "Hardware encoder does not expose a supported baseline profile";
inline constexpr std::string_view kLevelTooHighText = "Hardware encoder exceeds the supported H.264 level";
inline constexpr std::string_view kTransportDeadlineText = "Encrypted transport connection deadline exceeded";
// A LAN host's chosen first-time device, its transport not verified yet,
// gave way to a device the host knows that proved meanwhile.
inline constexpr std::string_view kGaveWayText = "Gave way to a device this host knows";

// How long a session's encrypted transport may take until it is verified
// (kTransportDeadlineText when it is not). A server-relayed session counts
// from "connecting" and has kTransportLimit: it may need a relay and the
// public path. A LAN host counts from the moment it chose the viewer's
// connection, a LAN viewer from "connecting".
//
// A LAN session has kLanTransportLimit while its transport makes no
// progress, and kTransportLimit from the same start once it does. Progress
// is the ICE agent's first working candidate pair (a connectivity check,
// ours or the peer's, answered and verified with the session's ICE
// credentials; peer::PeerCallbacks::on_path_found). While a chosen LAN
// session waits for a transport that does not come (a device that answers
// and proves and then sends nothing, a UDP flood at the ICE port), the host
// reads the pool on but chooses no one else (only a key it knows takes the
// host from a new one; see kGaveWayText), so that wait is short: an honest
// viewer has its ICE checks under way before it is chosen and needs one
// round of them.
// What follows, the DTLS handshake and the SCTP association, may take
// longer than 5 s on a slow or lossy link (DTLS waits 1, 2, 4 s before it
// sends a lost flight again), so a path found earns the long limit.
//
// An attacker gains nothing from it. Our ICE credentials come from the
// signed offer and the peer's from its answer; a working pair needs an
// answered check whose integrity holds under both, from where the socket
// filter lets datagrams in (ice_socket_filter.hpp). Only the chosen device
// has its own credentials; a third party, even one flooding the ICE port,
// cannot make a chosen device that sends nothing look as if it progressed.
// A chosen device that does its ICE and then stalls its DTLS holds the host
// for kTransportLimit, as one allowed to connect may.
inline constexpr std::chrono::seconds kTransportLimit{20};
inline constexpr std::chrono::seconds kLanTransportLimit{5};

// A stretch of one video frame's way through the session thread.
enum class VideoStage {
    captured_to_sent,  // host: the capture began → its last packet was sent
    received_to_sink,  // viewer: the peer handed the access unit over → the frame sink is called
};

// A step of the running session thread between two drains of its queue.
enum class SessionStep {
    drain,          // the queue is taken and its events dispatched
    first_active,   // the first active pass: clipboard, device image, display list
    capture_start,  // host: the capture and its colour converter open
    capture,        // host: a picture is taken and converted for the encoder
    encode,         // host: the encoder takes the picture and its packets are sent
    other,          // the rest of a pass up to its tick wait
    wait,           // the tick wait (which an arrival cuts short)
};

// What a session stands on. The defaults are the real facilities; tests
// replace members to drive a session deterministically.
struct SessionPlatform {
    // The peer connection's transport factory and the frame assembler's clock.
    peer::PeerPlatform peer;
    // Steady time of every deadline of the session thread.
    SteadyClock clock = real_steady_clock();
    // The X display a host session captures and injects on ("" for $DISPLAY).
    std::string x_display;
    // The host's H.264 encoder backend; empty: libx264.
    media::H264EncoderBackendFactory encoder_backend;
    // Starts the session thread running `body`; empty: a std::jthread.
    std::function<std::jthread(std::function<void(std::stop_token)>)> start_thread;
    // Sees each session's options (as checked and normalised by start) and the
    // peer callbacks it made for its Inbox, when its thread begins.
    std::function<void(const SessionOptions&, const peer::PeerCallbacks&)> session_began;
    // Called at the start of every pass of the running loop.
    std::function<void()> before_pass;
    // Sees each video frame's stages in steady time, on the session thread,
    // for measurement; empty: no times are taken.
    std::function<void(VideoStage, std::chrono::steady_clock::time_point begin,
                       std::chrono::steady_clock::time_point end)>
        video_stage;
    // Sees each step of the running session thread in steady time, on that
    // thread, for measurement; empty: no times are taken.
    std::function<void(SessionStep, std::chrono::steady_clock::time_point begin,
                       std::chrono::steady_clock::time_point end)>
        session_step;
    // Sees (and may change) this side's description and device proof just
    // before they are sent; the session goes on with what was sent.
    std::function<void(SignalMessage&)> outgoing_description;
    std::function<void(identity::Signature&)> outgoing_proof;
    // LAN host: sees, for a chosen viewer whose session ended before its
    // transport was verified (and not by a stop), whether it left a record.
    std::function<void(bool recorded)> lan_choice_ended;
    // LAN host: the places of its pool of connections, as a lower open-file
    // limit gives them; empty, or 0: what this process may open
    // (lan::lan_connection_room).
    std::function<std::size_t()> lan_pool_places;
    // Host: locks the user's desktop session (system action 2) and returns its
    // status; empty: logind.
    std::function<std::uint32_t()> lock_session;
    // Host: starts the administrator input helper through the input service
    // for `host_input` (false: the service is not available); empty:
    // HostInput::start_admin_helper_via_service. Runs on a worker thread.
    std::function<bool(input::HostInput&)> start_service_helper;
    // Loads the transports' plug-ins ahead, from the first session's start,
    // on a thread of its own that no session's end waits for (only the
    // engine's destruction does); empty: peer::load_webrtc_elements when the
    // sessions make GStreamer transports, else nothing.
    std::function<void()> load_transport_elements;
};

inline constexpr std::int32_t kFrameOptionDecoded = 2;

// Does ahead what a process's first session would otherwise do on its way to
// its first offer or answer and its first picture: GStreamer and the DTLS
// certificate (peer::prepare_webrtc_transports) and, beside the certificate's
// key, the codec library (media::preload_avcodec_library). Blocks until done;
// meant for a thread of its own. A SessionEngine that makes GStreamer
// transports runs it from its creation.
void prepare_sessions() noexcept;

class SessionEngine final : public SessionEngineApi {
public:
    // `frame_option` 0 converts decoded frames to shared BGRA textures, 1 to
    // unshared ones; kFrameOptionDecoded hands the decoder's NV12 frames to the
    // sink as they are, for a sink that converts them itself (the texture
    // presenter converts straight into the buffer it shows).
    SessionEngine(remote::DecodedFrameSink sink, std::int32_t frame_option, SessionPlatform platform = {});
    ~SessionEngine() override;
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    // Starts a session thread. Throws std::logic_error kSessionRunningText
    // while one runs; std::invalid_argument for a public address (the text of
    // require_private_ipv4), kInvalidSessionOptionsText, kIdentityRequiredText
    // or a viewer's target code that does not normalise; what creating the
    // thread throws (the status then shows "failed" with its text).
    void start(SessionOptions options) override;
    // Asks the session thread to stop, revokes input control on the host's
    // injector and joins the thread. Revocation errors go to the Inbox. The
    // LAN pool held from a failed host session for the next listen closes.
    void stop() override;
    // A copy of the status; while no session runs or a revocation is
    // pending, the two window permissions read false.
    SessionStatus snapshot() const override;

    // kCommandRejectViewing .. kCommandRevokeInput with the control generation.
    void respond(std::int32_t code, std::uint64_t value) override;
    void accept_permissions(const std::string& peer_id, bool with_control, bool allow_clipboard,
                            std::uint32_t permissions) override;
    void set_adaptive_quality(bool enabled) override;
    void set_audio_enabled(bool enabled) override;
    void set_audio_endpoints(const std::string& capture_id, const std::string& playback_id) override;
    void set_audio_volume(const std::string& peer_id, std::uint32_t percent) override;
    void set_clipboard_preferences(bool send, bool receive) override;
    // Host: has the session thread pause capture and input, then starts the
    // administrator input helper with `build`.
    void arm_admin_input(const input::HostInput::AdminChannelFactory& build) override;
    void report_hotkey(const std::string& request_id, bool registered) override;
    void submit_input(std::uint64_t generation, const RcInputEvent& event) override;
    void authenticate_password(const std::string& peer_id, std::string password) override;
    void request_quality(const std::string& peer_id, std::int32_t height_choice, std::int32_t fps,
                         std::int32_t monitor) override;
    void resume_host_feature(const std::string& peer_id, std::uint8_t kind) override;
    void pause_clipboard() override;
    void submit_text(std::uint64_t generation, const std::string& text) override;
    void submit_user_request(std::uint64_t generation, const UserRequest& request) override;

    class Impl;

private:
    // `stop` without closing the held LAN pool (`start`, for its next listen).
    void end_session_thread();
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::engine
