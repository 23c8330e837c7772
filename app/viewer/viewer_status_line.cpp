#include "app/viewer/viewer_status_line.hpp"

#include <string>

#include "app/core/json_value.hpp"
#include "app/session/error_words.hpp"
#include "app/session/lan_controller.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

namespace {

ViewerStatusLine failureLine(const std::string& shown) {
    return {QString::fromStdString(shown), true, worthReporting(shown)};
}

// The status line of an active session: control, and where the input goes.
ViewerStatusLine activeStatusLine(const LanController& controller, bool composerOpen) {
    const bool granted = controller.hasGrant(controller.controlGeneration());
    if (!granted) {
        // "제어 요청" was sent and the host has not answered yet.
        const std::string control = textOr(controller.status(), contract::lan::key::kControlPhase);
        if (control == "requested" || control == "awaiting_ack")
            return {QStringLiteral("제어 요청을 보냈습니다 · 상대방의 수락을 기다리는 중")};
        return {QStringLiteral("화면 보기 전용")};
    }
    // The composer holds the input: a click on the video resumes nothing
    // while it is open.
    if (composerOpen) return {QStringLiteral("입력 일시중지 · 문자 입력 중")};
    if (!controller.inputArmed()) return {QStringLiteral("입력 일시중지 · 영상을 클릭해 재개")};
    // Armed from the toolbar with the pointer elsewhere: a key typed now
    // stays here until the pointer comes over the picture.
    if (boolOr(controller.status(), contract::lan::key::kInputAwaitingPointer, false))
        return {QStringLiteral("제어 중 · 포인터를 영상 위에 올려야 키 입력이 전달됩니다")};
    return {QStringLiteral("제어 중")};
}

// The session's own line, without the notice.
ViewerStatusLine sessionLine(const LanController& controller, bool composerOpen) {
    const std::string visible = controller.visibleError();
    if (!visible.empty()) return failureLine(visible);
    // An ended session's input refusal is no news for the attempt that
    // follows it.
    const std::string inputError =
        controller.terminal() ? std::string() : textOr(controller.status(), contract::lan::key::kInputError);
    if (!inputError.empty()) return failureLine(inAppWords(inputError));
    const std::string phase = controller.phase();
    if (phase == "active") return activeStatusLine(controller, composerOpen);
    if (phase == "awaiting_consent" || phase == "awaiting_ack")
        return {QStringLiteral("상대방의 수락을 기다리고 있습니다.")};
    if (phase == "verifying") return {QStringLiteral("상대 기기를 확인하고 있습니다.")};
    return {QStringLiteral("상대 PC에 연결하고 있습니다.")};
}

}  // namespace

ViewerStatusLine viewerStatusLine(const LanController& controller, bool composerOpen) {
    ViewerStatusLine line = sessionLine(controller, composerOpen);
    // A copy of this PC that was not sent, until a later one within the
    // limit: after whatever the session shows, a failure too, while the
    // session is active.
    const std::string notSent = textOr(controller.status(), contract::lan::key::kClipboardNotSent);
    if (!notSent.empty() && controller.phase() == "active") {
        line.text += QStringLiteral(" · ") + QString::fromStdString(notSent);
        line.warning = true;
    }
    return line;
}

}  // namespace app
