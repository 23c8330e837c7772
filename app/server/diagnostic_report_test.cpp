// test-labels: x11 e2e
// The error report dialog on the app run in-process against a FakeRunner:
// "collectDiagnostics" is answered by the real display collector on the
// test display, "version" by the runner's version text; in server mode the
// product server is zerav-test-server on 127.0.0.1 and the device signs in
// and registers there for real.
#include "app/server/diagnostic_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/session/lan_controller.hpp"
#include "app/testing/app_harness.hpp"
#include "app/testing/server_app.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/viewer/display_diagnostics.hpp"

namespace app {
namespace {

using testing::AppHarness;
using testing::FakeRunner;

constexpr const char* kTest = "diagnostic_report_test";

// The display the facts come from: an X server of this test's own, so that
// no other test's server (nor its end) changes them between two readings.
const std::string& testDisplay() {
    static const remote::media::testing::PrivateXServer server(1600, 900);
    return server.display();
}

// The runner's answer to "collectDiagnostics": the real facts of the test
// display, with `changes` put over them.
toolkit::EncodableMap collected(const toolkit::EncodableMap& changes = {}) {
    toolkit::EncodableMap facts = remote::viewer::collect_display_diagnostics(testDisplay());
    for (const auto& [key, value] : changes) facts[key] = value;
    return facts;
}

struct ReportApp : AppHarness {
    explicit ReportApp(AppSettings settings = {}) : AppHarness({}, std::move(settings)) {
        status()["localCode"] = "123456789";
        status()["listening"] = true;
    }

    void answerCollect(const toolkit::EncodableMap& changes = {}) {
        runner().script("remote.lan_media", "collectDiagnostics", FakeRunner::Reply::ok(collected(changes)));
    }

    DiagnosticReportDialog* dialog() const {
        return find<DiagnosticReportDialog>(QStringLiteral("diagnosticReportDialog"));
    }

    // Presses "오류 보고" beside the home screen's error and lets the dialog
    // start collecting.
    DiagnosticReportDialog* open() {
        auto* button = find<QPushButton>(QStringLiteral("reportError"));
        EXPECT_NE(button, nullptr);
        if (button == nullptr) return nullptr;
        EXPECT_TRUE(button->isVisible());
        button->click();
        settle();
        return dialog();
    }

    std::string text(const char* name) const {
        auto* label = dialog() != nullptr ? dialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
        return label != nullptr ? label->text().toStdString() : "<none>";
    }
    bool shown(const char* name) const {
        auto* widget = dialog() != nullptr ? dialog()->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
        return widget != nullptr && widget->isVisible();
    }
    QPushButton* button(const char* name) const {
        return dialog() != nullptr ? dialog()->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
    }
    void press(const char* name) {
        QPushButton* found = button(name);
        ASSERT_NE(found, nullptr) << name;
        ASSERT_TRUE(found->isEnabled()) << name;
        found->click();
        settle();
    }
    void escape() {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(dialog(), &key);
        settle();
    }
};

TEST(DiagnosticReportTest, OpeningCollectsAtOnceAndEscapeWaitsForIt) {
    ReportApp app;
    app.runner().script("remote.lan_media", "collectDiagnostics", FakeRunner::Reply::hold());
    app.start();
    app.status()["error"] = "화면 캡처를 시작하지 못했습니다.";
    app.poll();
    DiagnosticReportDialog* dialog = app.open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(app.runner().held("collectDiagnostics"), 1u);
    const auto asked = app.runner().callsOf("collectDiagnostics");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].arguments, toolkit::EncodableValue(toolkit::EncodableMap{{"consent", true}}));
    EXPECT_EQ(app.button("reportSend")->text().toStdString(), "정보 확인 중…");
    EXPECT_FALSE(app.button("reportSend")->isEnabled());
    EXPECT_FALSE(app.button("reportClose")->isEnabled());
    EXPECT_TRUE(app.shown("reportProgress"));
    app.screenshot(kTest, "collecting");
    app.escape();
    ASSERT_EQ(app.dialog(), dialog);
    EXPECT_FALSE(dialog->dismissed());

    ASSERT_TRUE(app.runner().release("collectDiagnostics", FakeRunner::Reply::ok(collected())));
    ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
    app.settle();
    EXPECT_EQ(app.button("reportSend")->text().toStdString(), "동의하고 서버로 전송");
    EXPECT_TRUE(app.button("reportSend")->isEnabled());
    EXPECT_FALSE(app.shown("reportProgress"));
    // Collected, the back action closes it.
    app.escape();
    EXPECT_EQ(app.dialog(), nullptr);
}

// The home screen says a runner's English failure in Korean; the report
// carries the failure's own words, a command's and a session's alike.
TEST(DiagnosticReportTest, TheReportCarriesTheOriginalTextOfAnErrorShownInKorean) {
    struct Case {
        const char* name;
        bool command;  // a failed command, else the status's error
    };
    for (const Case& c : {Case{"session error", false}, Case{"command failure", true}}) {
        SCOPED_TRACE(c.name);
        ReportApp app;
        app.answerCollect();
        app.start();
        if (c.command) {
            app.runner().script("remote.lan_media", "connectCode",
                                FakeRunner::Reply::fail("lan_media", "Connect to LAN host failed (errno 111)"));
            app.find<QLineEdit>(QStringLiteral("targetCode"))->setText(QStringLiteral("987654321"));
            app.find<QPushButton>(QStringLiteral("connectCode"))->click();
            app.settle();
        } else {
            app.status()["phase"] = "failed";
            app.status()["error"] = "Connect to LAN host failed (errno 111)";
        }
        app.poll();
        auto* shown = app.find<QLabel>(QStringLiteral("lanError"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text().toStdString(), inAppWords("Connect to LAN host failed (errno 111)"));
        EXPECT_EQ(shown->text().toStdString().find("errno"), std::string::npos);
        DiagnosticReportDialog* dialog = app.open();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
        EXPECT_EQ((*dialog->report())["errorMessage"], "Connect to LAN host failed (errno 111)");
        EXPECT_EQ(app.text("reportErrorText"), "오류 내역: Connect to LAN host failed (errno 111)");
    }
}

TEST(DiagnosticReportTest, TheSummaryReadsTheCollectedReport) {
    struct Case {
        const char* name;
        std::string shownError;
        toolkit::EncodableMap changes;
        std::string refreshRate;
        std::string errorText;
    };
    const std::vector<Case> cases = {
        {"no refresh rate, no error", "", {{"displayHz", 0}}, "주사율: 확인 불가", "오류 내역: 표시된 오류 없음"},
        {"a refresh rate and a redacted error",
         "연결 실패 token=abc123; 192.168.0.7",
         {{"displayHz", 60}},
         "주사율: 60 Hz",
         "오류 내역: 연결 실패 [credential removed]; [address removed]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReportApp app;
        app.answerCollect(c.changes);
        app.start();
        app.status()["error"] = c.shownError;
        app.poll();
        DiagnosticReportDialog* dialog = nullptr;
        if (c.shownError.empty()) {
            // Without a shown error the home screen hides its button; the
            // dialog it opens is the same.
            app.find<QPushButton>(QStringLiteral("reportError"))->click();
            app.settle();
            dialog = app.dialog();
        } else {
            dialog = app.open();
        }
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
        app.settle();
        const toolkit::EncodableMap facts = collected(c.changes);
        const auto number = [&](const char* key) { return std::to_string(facts.at(key).long_value()); };
        EXPECT_EQ(app.text("reportResolution"), "해상도: " + number("displayWidth") + " × " + number("displayHeight") +
                                                    " · 배율 " + number("scalePercent") + "%");
        EXPECT_EQ(app.text("reportVideo"), "영상: 0 × 0 · 전송 목표 0 FPS");
        EXPECT_EQ(app.text("reportRefreshRate"), c.refreshRate);
        EXPECT_EQ(app.text("reportHdr"), "HDR: 꺼짐 · GPU: " + facts.at("gpu").get<std::string>());
        EXPECT_EQ(app.text("reportVersion"), "앱 버전: 0.3.8");
        EXPECT_EQ(app.text("reportSessions"), "세션 기록: 0건 (최대 200건)");
        EXPECT_EQ(app.text("reportErrorText"), c.errorText);
        // The details hold the whole report, two blanks per level, in a
        // monospace font of 12 pixels.
        auto* json = dialog->findChild<QLabel*>(QStringLiteral("diagnosticJson"));
        ASSERT_NE(json, nullptr);
        EXPECT_FALSE(json->isVisible());
        dialog->findChild<QAbstractButton*>(QStringLiteral("diagnosticDetails"))->click();
        app.settle();
        EXPECT_TRUE(json->isVisible());
        EXPECT_EQ(json->text().toStdString(), dialog->report()->dump(2));
        EXPECT_EQ(json->font().pixelSize(), 12);
        EXPECT_EQ(parseJson(json->text().toStdString()), *dialog->report());
        app.screenshot(kTest, c.shownError.empty() ? "collected" : "collected-error");
    }
}

TEST(DiagnosticReportTest, AnUnregisteredDeviceCannotSend) {
    ReportApp app;
    app.answerCollect();
    app.start();
    app.status()["error"] = "화면 캡처를 시작하지 못했습니다.";
    app.poll();
    DiagnosticReportDialog* dialog = app.open();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
    app.settle();
    EXPECT_EQ(app.text("reportServerCode"),
              "전송 시 등록 기기 코드 (서버 인증 필요)와 연결됩니다. 관리자만 확인하며 30일 후 삭제됩니다.");
    app.press("reportSend");
    ASSERT_TRUE(testing::run_until([&] { return dialog->error().has_value(); }));
    app.settle();
    EXPECT_EQ(app.text("reportFailure"), "서버에 연결된 인증 기기에서 전송할 수 있습니다.");
    EXPECT_TRUE(app.shown("reportFailure"));
    EXPECT_EQ(dialog->reportId(), std::nullopt);
    // The consent button stays and repeats the send.
    EXPECT_EQ(app.button("reportSend")->text().toStdString(), "동의하고 서버로 전송");
    EXPECT_TRUE(app.button("reportSend")->isEnabled());
    EXPECT_EQ(app.button("reportClose")->text().toStdString(), "취소");
    app.screenshot(kTest, "send-refused");
    app.press("reportClose");
    EXPECT_EQ(app.dialog(), nullptr);
}

TEST(DiagnosticReportTest, ACollectingFailureIsShownAndCheckedAgain) {
    ReportApp app;
    app.runner().script("remote.lan_media", "collectDiagnostics",
                        FakeRunner::Reply::fail("lan_media", std::string("진단 정보를 수집하지 못했습니다.")));
    app.start();
    app.status()["error"] = "화면 캡처를 시작하지 못했습니다.";
    app.poll();
    DiagnosticReportDialog* dialog = app.open();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return dialog->error().has_value() && !dialog->busy(); }));
    app.settle();
    EXPECT_EQ(app.text("reportFailure"), "진단 정보를 수집하지 못했습니다.");
    EXPECT_FALSE(app.shown("reportSummary"));
    EXPECT_EQ(app.button("reportSend")->text().toStdString(), "다시 확인");
    app.screenshot(kTest, "collect-failed");

    app.answerCollect();
    app.press("reportSend");
    ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
    app.settle();
    EXPECT_EQ(app.runner().callsOf("collectDiagnostics").size(), 2u);
    EXPECT_FALSE(app.shown("reportFailure"));
    EXPECT_TRUE(app.shown("reportSummary"));
}

TEST(DiagnosticReportTest, TheViewerToolbarOffersTheReportWhileAnErrorShows) {
    ReportApp app;
    app.answerCollect();
    app.start();
    app.status()["role"] = "viewer";
    app.status()["phase"] = "active";
    app.status()["peerCode"] = "987654321";
    struct Step {
        const char* name;
        const char* key;
        const char* text;
        bool offered;
    };
    const std::vector<Step> steps = {
        {"nothing wrong", "qualityError", "", false},
        {"a quality error", "qualityError", "화질 변경에 실패했습니다.", true},
        {"an input error", "inputError", "입력을 보내지 못했습니다.", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        app.status()["qualityError"] = "";
        app.status()["inputError"] = "";
        app.status()[step.key] = step.text;
        app.poll();
        ASSERT_NE(app.viewer(), nullptr);
        auto* button = app.viewer()->findChild<QPushButton*>(QStringLiteral("reportError"));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->isVisible(), step.offered);
    }
    app.viewer()->findChild<QPushButton*>(QStringLiteral("reportError"))->click();
    app.settle();
    DiagnosticReportDialog* dialog = app.dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
    app.settle();
    EXPECT_EQ(app.text("reportErrorText"), "오류 내역: 입력을 보내지 못했습니다.");
    EXPECT_EQ((*dialog->report())["runtime"]["role"], "viewer");
    app.screenshot(kTest, "viewer");
}

TEST(DiagnosticReportTest, ARegisteredOnlineDeviceSendsTheReportShown) {
    testing::ServerEnvironment env(ZERAV_TEST_SERVER);
    testing::ServerModeApp device(env);
    AppHarness& app = *device.app;
    app.runner().script("remote.lan_media", "collectDiagnostics", FakeRunner::Reply::ok(collected()));
    ASSERT_TRUE(device.start());
    app.status()["error"] = "화면 캡처를 시작하지 못했습니다.";
    app.poll();

    // Unregistered: no code to name, and the server client refuses to send.
    app.find<QPushButton>(QStringLiteral("reportError"))->click();
    app.settle();
    auto* dialog = app.find<DiagnosticReportDialog>(QStringLiteral("diagnosticReportDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
    app.settle();
    const auto label = [&](const char* name) { return dialog->findChild<QLabel*>(QString::fromLatin1(name)); };
    const auto button = [&](const char* name) { return dialog->findChild<QPushButton*>(QString::fromLatin1(name)); };
    EXPECT_EQ(label("reportServerCode")->text().toStdString(),
              "전송 시 등록 기기 코드 (서버 인증 필요)와 연결됩니다. 관리자만 확인하며 30일 후 삭제됩니다.");
    button("reportSend")->click();
    ASSERT_TRUE(testing::run_until([&] { return dialog->error().has_value(); }));
    EXPECT_EQ(*dialog->error(), "서버에 연결된 인증 기기에서 전송할 수 있습니다.");
    EXPECT_EQ(device.requests("/api/device/diagnostics"), 0u);
    button("reportClose")->click();
    app.settle();

    // Registered and online: the report shown is the report sent.
    ASSERT_TRUE(device.registerDevice("책상 PC"));
    app.status()["error"] = "화면 캡처를 시작하지 못했습니다. token=abc";
    app.poll();
    app.find<QPushButton>(QStringLiteral("reportError"))->click();
    app.settle();
    dialog = app.find<DiagnosticReportDialog>(QStringLiteral("diagnosticReportDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return dialog->report().has_value(); }));
    app.settle();
    EXPECT_EQ(
        label("reportServerCode")->text().toStdString(),
        "전송 시 등록 기기 코드 " + device.server().code() + "와 연결됩니다. 관리자만 확인하며 30일 후 삭제됩니다.");
    const std::string shown = label("diagnosticJson")->text().toStdString();
    button("reportSend")->click();
    ASSERT_TRUE(testing::run_until([&] { return dialog->reportId().has_value() || dialog->error().has_value(); }));
    app.settle();
    ASSERT_FALSE(dialog->error().has_value()) << *dialog->error();
    const nlohmann::json stored = testing::serverCall(env.server.server(), "GET", "/test/diagnostics")["reports"];
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], nlohmann::json::parse(shown));
    EXPECT_EQ(*dialog->reportId(), 1);
    EXPECT_EQ(label("reportSent")->text().toStdString(), "보고서 #1 전송 완료");
    EXPECT_TRUE(label("reportSent")->isVisible());
    EXPECT_FALSE(button("reportSend")->isVisible());
    EXPECT_EQ(button("reportClose")->text().toStdString(), "닫기");
    app.screenshot(kTest, "sent");
}

}  // namespace
}  // namespace app
