// test-labels: unit
// The viewer's status line for every status it shows, each without and with
// the notice of a copy made on this PC that was not sent: the notice follows
// the session's status, a failure too, in the error colour and with nothing
// more to report; an ended session or one not yet active has no notice.
#include "app/viewer/viewer_status_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/failure.hpp"
#include "app/session/lan_controller.hpp"
#include "app/testing/fake_runner.hpp"
#include "app/testing/test_support.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

using testing::FakeClock;
using testing::FakeRunner;
using testing::runTask;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr char kNotSent[] = "복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.";

struct Case {
    const char* name;
    const char* phase;
    bool granted = false;
    bool armed = false;
    const char* controlPhase = "";
    bool awaitingPointer = false;
    bool composerOpen = false;
    const char* inputError = "";
    const char* runnerError = "";
    // A failure of the app's own (a command the runner refused).
    const char* appError = "";
    const char* text = "";
    bool error = false;
    bool reportable = false;
    // The notice follows the text while the status has it.
    bool notice = true;
};

TEST(ViewerStatusLineTest, EveryStatusWithoutAndWithTheNoticeOfACopyNotSent) {
    const std::vector<Case> cases = {
        {.name = "connecting", .phase = "connecting", .text = "상대 PC에 연결하고 있습니다.", .notice = false},
        {.name = "waiting for consent",
         .phase = "awaiting_consent",
         .text = "상대방의 수락을 기다리고 있습니다.",
         .notice = false},
        {.name = "verifying", .phase = "verifying", .text = "상대 기기를 확인하고 있습니다.", .notice = false},
        {.name = "view only", .phase = "active", .text = "화면 보기 전용"},
        {.name = "control requested",
         .phase = "active",
         .controlPhase = "requested",
         .text = "제어 요청을 보냈습니다 · 상대방의 수락을 기다리는 중"},
        {.name = "in control", .phase = "active", .granted = true, .armed = true, .text = "제어 중"},
        {.name = "in control, the pointer elsewhere",
         .phase = "active",
         .granted = true,
         .armed = true,
         .awaitingPointer = true,
         .text = "제어 중 · 포인터를 영상 위에 올려야 키 입력이 전달됩니다"},
        {.name = "paused", .phase = "active", .granted = true, .text = "입력 일시중지 · 영상을 클릭해 재개"},
        {.name = "the composer open",
         .phase = "active",
         .granted = true,
         .composerOpen = true,
         .text = "입력 일시중지 · 문자 입력 중"},
        {.name = "control taken back by the host",
         .phase = "active",
         .inputError = "상대 PC에서 제어를 중단했습니다.",
         .text = "상대 PC에서 제어를 중단했습니다.",
         .error = true},
        {.name = "control taken back, this PC's input silent",
         .phase = "active",
         .inputError = "이 PC의 입력 신호가 1.5초 넘게 끊겨 상대 PC에서 제어를 중단했습니다.",
         .text = "이 PC의 입력 신호가 1.5초 넘게 끊겨 상대 PC에서 제어를 중단했습니다.",
         .error = true},
        {.name = "control request declined",
         .phase = "active",
         .inputError = "상대 PC에서 제어 요청을 거절했습니다.",
         .text = "상대 PC에서 제어 요청을 거절했습니다.",
         .error = true},
        {.name = "input refused",
         .phase = "active",
         .granted = true,
         .inputError = "Focus the viewer before enabling input",
         .text = "ZERAV 창을 선택한 뒤 입력을 재개하세요.",
         .error = true,
         .reportable = true},
        {.name = "the runner's error before the input's",
         .phase = "active",
         .granted = true,
         .armed = true,
         .inputError = "상대 PC에서 제어를 중단했습니다.",
         .runnerError = "세션이 끊겼습니다.",
         .text = "세션이 끊겼습니다.",
         .error = true,
         .reportable = true},
        {.name = "a command refused",
         .phase = "active",
         .granted = true,
         .armed = true,
         .appError = "화면 영역이 없습니다.",
         .text = "화면 영역이 없습니다.",
         .error = true,
         .reportable = true},
        {.name = "the session failed",
         .phase = "failed",
         .inputError = "상대 PC에서 제어를 중단했습니다.",
         .runnerError = "세션이 끊겼습니다.",
         .text = "세션이 끊겼습니다.",
         .error = true,
         .reportable = true,
         .notice = false},
        {.name = "a new attempt, the runner still reporting the closed session",
         .phase = "closed",
         .inputError = "상대 PC에서 제어를 중단했습니다.",
         .text = "상대 PC에 연결하고 있습니다.",
         .notice = false},
    };
    for (const Case& c : cases) {
        for (const bool notSent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (notSent ? ", a copy not sent" : ""));
            FakeRunner runner;
            FakeClock clock;
            LanController controller(runner.appMessenger(), clock, AppSettings{}, std::nullopt);
            EncodableMap status = testing::preInitializeStatus();
            status[contract::lan::key::kRole] = "viewer";
            status[contract::lan::key::kPhase] = c.phase;
            status[contract::lan::key::kRequestId] = "request-1";
            status[contract::lan::key::kControlGeneration] = EncodableValue(std::int64_t{c.granted ? 3 : 0});
            status[contract::lan::key::kControlGranted] = c.granted;
            status[contract::lan::key::kInputArmed] = c.armed;
            status[contract::lan::key::kControlPhase] = c.controlPhase;
            status[contract::lan::key::kInputAwaitingPointer] = c.awaitingPointer;
            status[contract::lan::key::kInputError] = c.inputError;
            status[contract::lan::key::kError] = c.runnerError;
            status[contract::lan::key::kClipboardNotSent] = notSent ? kNotSent : "";
            runner.script(contract::lan::kChannel, contract::lan::method::kStatus,
                          FakeRunner::Reply::ok(EncodableValue(status)));
            runTask(controller.refresh());
            ASSERT_EQ(controller.phase(), c.phase);
            if (*c.appError != '\0') controller.reportError(StateFailure(c.appError));

            const ViewerStatusLine line = viewerStatusLine(controller, c.composerOpen);
            const bool told = notSent && c.notice;
            EXPECT_EQ(line.text.toStdString(), told ? std::string(c.text) + " · " + kNotSent : std::string(c.text));
            EXPECT_EQ(line.error, c.error);
            EXPECT_EQ(line.reportable, c.reportable);
            EXPECT_EQ(line.warning, told);
            EXPECT_FALSE(line.notice);
        }
    }
}

}  // namespace
}  // namespace app
