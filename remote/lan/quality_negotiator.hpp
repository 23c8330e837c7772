#pragma once
// "ZQV1"/"ZQV2": a quality change as one transaction between viewer and host.
// The viewer asks for a size class, a frame rate and (with monitor selection)
// a display; the host prepares a new encoder and describes its format; the
// viewer prepares a matching decoder and asks to commit; the host starts a
// new RTP epoch and names its first timestamp; both switch there. Before the
// host commits either side may give up and the old stream goes on; after it,
// the new stream must come up in time or the session ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/common/text.hpp"
#include "remote/lan/quality_format.hpp"

namespace remote::lan {

inline constexpr std::size_t kQualityHeaderSize = 45;
inline constexpr std::size_t kMaxQualityMessage = 4256;

// Failure texts: std::invalid_argument, except the two marked runtime_error.
inline constexpr std::string_view kQualityNotBoundText = "Quality message is not bound to this session";
inline constexpr std::string_view kQualityTruncatedText = "Truncated quality message";
inline constexpr std::string_view kQualityInvalidIdText = "Invalid quality transaction ID";
inline constexpr std::string_view kQualityUnknownMessageText = "Unknown quality message";
inline constexpr std::string_view kQualityUnexpectedBoundaryText = "Unexpected RTP boundary";
inline constexpr std::string_view kQualityUnsupportedChoiceText = "Unsupported video quality choice";
inline constexpr std::string_view kQualityInvalidMonitorText = "Invalid monitor ID";
inline constexpr std::string_view kQualityInvalidSequenceHeaderText = "Invalid quality sequence header";
inline constexpr std::string_view kQualityUnexpectedPayloadText = "Unexpected quality payload";
inline constexpr std::string_view kQualityMonitorUnavailableText = "Monitor selection unavailable";
inline constexpr std::string_view kQualityRequestPendingText = "Quality request is already pending";
inline constexpr std::string_view kQualityIdsExhaustedText = "Quality transaction IDs exhausted";
inline constexpr std::string_view kQualityOverlappingRequestText = "Overlapping quality request";
inline constexpr std::string_view kQualityChangeUnavailableText = "Quality change unavailable";  // runtime_error
inline constexpr std::string_view kQualityUnnegotiatedText = "Unnegotiated quality protocol";
inline constexpr std::string_view kQualityViewerOnlyText = "Only viewers may request quality";
inline constexpr std::string_view kQualityNoRollbackText = "Cannot roll back a committed video stream";
inline constexpr std::string_view kQualityOrderingText = "Quality message violates transaction ordering";
inline constexpr std::string_view kQualityHostChangedText = "Host changed requested quality";
inline constexpr std::string_view kQualityActivationDeadlineText =  // runtime_error
    "Video quality activation did not complete before its deadline";
// The texts error_text() gives after an abort.
inline constexpr std::string_view kQualityPeerFailedText =
    "상대 기기가 화질 변경을 준비하지 못했습니다. 기존 화질을 유지합니다.";
inline constexpr std::string_view kQualityTimedOutText =
    "화질 변경 준비 시간이 초과되어 기존 화질을 유지합니다.";

enum QualityState : std::uint32_t {
    kQualityIdle = 0,
    kQualityRequested = 1,   // viewer
    kQualityPrepared = 2,    // host
    kQualityCommitting = 3,  // viewer
    kQualityCommitted = 4,   // host
    kQualityActivated = 5,   // both
};

enum QualityMessageType : std::uint8_t {
    kQualityRequest = 1,
    kQualityPreparedFormat = 2,
    kQualityCommit = 3,
    kQualityCommittedBoundary = 4,
    kQualityActivatedMessage = 5,
    kQualityDone = 6,
    kQualityAbortFailure = 7,
    kQualityAbortTimeout = 8,
};

inline constexpr std::chrono::seconds kQualityPrepareDeadline{20};
inline constexpr std::chrono::seconds kQualityActivateDeadline{10};

struct QualityCallbacks {
    std::function<void(std::vector<std::uint8_t>)> send;
    std::function<QualityFormat(std::uint32_t height_choice, std::uint32_t fps)> prepare;  // host
    std::function<void(const QualityFormat&)> apply;                                     // viewer
    std::function<std::uint32_t()> commit;                                               // host: RTP boundary
    std::function<void()> host_activate;
    std::function<void(std::uint32_t boundary)> viewer_activate;
    std::function<void()> discard;
    std::function<void(std::uint32_t monitor)> select_monitor;  // host
};

class QualityNegotiator {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    QualityNegotiator(bool host, const Bytes32& binding, std::uint32_t negotiated_profile_level,
                      QualityCallbacks callbacks, bool monitor_selection,
                      Clock now = [] { return std::chrono::steady_clock::now(); });

    // Viewer: starts a transaction. Throws std::invalid_argument "Monitor
    // selection unavailable", "Unsupported video quality choice", "Quality
    // request is already pending" or "Quality transaction IDs exhausted".
    void request(std::uint32_t height_choice, std::uint32_t fps, std::uint32_t monitor);

    // One received ZQV message. Decoding and ordering faults are
    // std::invalid_argument; stale messages are ignored; failures of the
    // prepare and apply steps abort the transaction and tell the peer.
    void receive(std::span<const std::uint8_t> bytes);

    // Viewer: the first frame of the new stream was decoded.
    void finish();

    // Called every pass. Throws std::runtime_error "Video quality activation
    // did not complete before its deadline" once the stream is committed;
    // before that an expired step is aborted and the peer told.
    void check_deadline();

    bool host() const noexcept { return host_; }
    std::uint32_t state() const noexcept { return state_; }
    std::uint32_t current_id() const noexcept { return current_id_; }
    std::uint32_t last_id() const noexcept { return last_id_; }
    const QualityFormat& pending_format() const noexcept { return pending_; }
    const std::string& error_text() const noexcept { return error_; }
    std::chrono::steady_clock::time_point deadline() const noexcept { return deadline_; }

private:
    void enter(std::uint32_t state);
    void abort_locally(const std::string& text);
    void send(std::uint8_t type, std::uint32_t boundary = 0);
    void receive_request(std::uint32_t id, std::uint32_t choice, std::uint32_t fps, std::uint32_t monitor);

    bool host_;
    bool monitor_selection_;
    Bytes32 binding_;
    std::uint32_t negotiated_profile_level_;
    std::uint32_t current_id_ = 0;
    std::uint32_t last_id_ = 0;
    QualityCallbacks callbacks_;
    std::uint32_t state_ = kQualityIdle;
    QualityFormat pending_;
    std::chrono::steady_clock::time_point deadline_{};
    std::string error_;
    Clock now_;
};

}  // namespace remote::lan
