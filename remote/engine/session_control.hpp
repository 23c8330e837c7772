#pragma once
// What a session keeps for the viewer's control of the host: the remote-action
// channel and its deadline, the unattended-access bookkeeping, the input
// liveness and the administrator helper started on a worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "remote/engine/session_inbox.hpp"
#include "remote/input/host_input.hpp"
#include "remote/lan/user_action_channel.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::engine {

using remote::lan::UserActionChannel;

inline constexpr std::string_view kUnattendedPolicyChangedDetail = "무인 접속 설정이 변경되어 연결을 종료했습니다.";
inline constexpr std::string_view kInputLivenessText =
    "입력 상태 확인이 끊겼거나 사용자 데스크톱이 바뀌어 제어를 중단했습니다.";
// The host ends control when it has heard nothing of the viewer's input
// for this long.
inline constexpr auto kInputLiveness = std::chrono::milliseconds(1500);
// Viewer: its own input had stopped going out for longer than the host
// waits (a thread of this PC was held), so the host's liveness check ended
// control.
inline constexpr std::string_view kControlEndedViewerSilentText =
    "이 PC의 입력 신호가 1.5초 넘게 끊겨 상대 PC에서 제어를 중단했습니다.";
// Viewer: the host answered its control request with "거절".
inline constexpr std::string_view kControlRequestDeclinedText = "상대 PC에서 제어 요청을 거절했습니다.";
inline constexpr std::string_view kPasswordWrongText = "기기 비밀번호가 일치하지 않습니다.";
inline constexpr std::string_view kPasswordOffText = "상대 기기의 비밀번호 접속이 꺼져 있습니다.";
inline constexpr std::string_view kPasswordLockedText = "시도가 많습니다. 잠시 후 다시 시도해 주세요.";
inline constexpr std::string_view kUnattendedPhaseText = "Unattended authentication message is not valid in this phase";
inline constexpr std::string_view kActionCapabilityText = "Remote action capability unavailable";

// The error of an administrator helper start that ran beside the session.
struct HelperStartOutcome {
    std::mutex mutex;
    bool running = false;
    std::string error;
};

struct SessionRun;
// Host: whether the input desktop is the user's session, read at most once
// per pass.
bool input_desktop_available(SessionRun& run);

struct ControlState {
    using Clock = std::chrono::steady_clock;

    // What the control steps stand on, taken from the session's platform.
    SteadyClock clock = real_steady_clock();
    std::string x_display;
    std::function<std::uint32_t()> lock_session;                  // empty: logind
    std::function<bool(input::HostInput&)> start_service_helper;  // empty: the input service

    std::unique_ptr<UserActionChannel> user_actions;
    std::optional<Clock::time_point> action_deadline;  // viewer: the pending request expires

    // Viewer: the newest generation of its own input given up where the
    // control channel had no room for it; a release-all of it is owed.
    std::optional<std::uint64_t> release_owed;

    // Host: unattended access.
    bool hotkey_reported = false;
    bool hotkey_registered = false;
    bool trusted_grant_tried = false;
    std::optional<bool> trusted_device;  // the viewer's key is a trusted device (looked up once)
    bool password_offered = false;
    bool ended_by_policy = false;  // the re-check ended the session; its detail stays

    // Host: whether the input desktop is the user's session, taken at most
    // once per pass.
    std::optional<bool> input_desktop;

    // Host: the X connection that reads the desktop rectangle for input on
    // another display than the primary one.
    std::optional<media::X11Connection> desktop;

    // Host: the administrator helper started through the input service, on a
    // worker that holds its own reference to the injector.
    std::shared_ptr<HelperStartOutcome> helper_outcome;
    std::jthread helper_start;
};

}  // namespace remote::engine
