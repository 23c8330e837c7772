// test-labels: unit
// The viewer screen on the FakeRunner: arming per control generation, the
// viewport reports' visibility, remembered display settings, the toolbar,
// the menus, the password panel and a screen closed while calls are held.
#include "app/viewer/viewer_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QKeyEvent>
#include <QApplication>
#include <QToolButton>
#include <QMouseEvent>
#include <QAbstractButton>

#include "app/stores/device_library.hpp"
#include "app/viewer/password_panel.hpp"
#include "app/viewer/remote_text_composer.hpp"
#include "app/testing/pixel_checks.hpp"
#include "app/testing/viewer_fixture.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/texture_view.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::ViewerSession;
using toolkit::EncodableMap;

constexpr char kIdentity[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

void pressEnter(QWidget* field) {
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(field, &enter);
}

Json libraryFile(const std::filesystem::path& profile) {
    std::ifstream in(profile / std::string(kDeviceLibraryFileName));
    std::stringstream text;
    text << in.rdbuf();
    return parseJson(text.str());
}

TEST(ViewerPageTest, ArmsOncePerGenerationAfterAnAcceptedVisibleViewport) {
    struct Case {
        const char* name;
        bool autoInput;
        bool holdViewport;
        bool openComposer;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"autoInput off", false, false, false, {}},
        {"viewport report held", true, true, false, {}},
        {"accepted visible report", true, false, false, {1}},
        {"composer open", true, false, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerSession app(Json{{"autoInput", c.autoInput}});
        if (c.holdViewport) app.runner().script("remote.lan_media", "viewport", FakeRunner::Reply::hold());
        if (c.openComposer) {
            // Granted before the video arrives: the composer opens first.
            app.status()["role"] = "viewer";
            app.status()["phase"] = "active";
            app.status()["controlGeneration"] = std::int64_t{1};
            app.status()["controlGranted"] = true;
            app.poll();
            app.find<QPushButton>("openTextComposer")->click();
            app.settle();
            ASSERT_TRUE(app.viewer()->composerGeneration().has_value());
        }
        app.activate();
        app.poll(3);
        app.frames();
        EXPECT_EQ(app.armedGenerations(), c.expected);
        if (c.holdViewport) {
            // The report is accepted: arming follows.
            while (app.runner().release("viewport")) {}
            app.settle();
            app.frames();
            EXPECT_EQ(app.armedGenerations(), std::vector<std::int64_t>{1});
        }
    }
}

TEST(ViewerPageTest, AGenerationIsArmedOnceAndANewOneAgain) {
    ViewerSession app;
    app.activate(1);
    ASSERT_EQ(app.armedGenerations(), std::vector<std::int64_t>{1});
    app.status()["inputArmed"] = true;
    app.poll();
    EXPECT_EQ(app.find<QLabel>("inputArmedStatus")->text(), QStringLiteral("제어 중"));
    // Pause: the same generation is not armed again by itself.
    app.find<QPushButton>("armInput")->click();
    app.settle();
    EXPECT_EQ(app.disarms(), 1u);
    app.status()["inputArmed"] = false;
    app.poll(3);
    app.frames();
    EXPECT_EQ(app.armedGenerations(), std::vector<std::int64_t>{1});
    // Revoked and granted again: generation 2 is armed once.
    app.status()["controlGranted"] = false;
    app.poll();
    app.status()["controlGranted"] = true;
    app.status()["controlGeneration"] = std::int64_t{2};
    app.poll(3);
    app.frames();
    EXPECT_EQ(app.armedGenerations(), (std::vector<std::int64_t>{1, 2}));
}

TEST(ViewerPageTest, AnInvisibleReportTurnsTheViewportInvisibleBeforeItIsSentAndOnlyTheLaterReportCounts) {
    ViewerSession app(Json{{"autoInput", false}});
    app.activate();
    ASSERT_TRUE(app.viewer()->viewportVisible());
    app.runner().script("remote.lan_media", "viewport", FakeRunner::Reply::hold());
    // A resize: the old rectangle goes with "visible" false at once.
    app.runner().window()->resize(1200, 880);
    EXPECT_FALSE(app.viewer()->viewportVisible());
    app.frames();
    ASSERT_GE(app.runner().held("viewport"), 2u);
    // Held: the invisible one first, the new visible one last.
    std::vector<EncodableMap> sent = app.argumentsOf("viewport");
    EXPECT_FALSE(boolOr(sent[sent.size() - app.runner().held("viewport")], "visible", true));
    ASSERT_TRUE(boolOr(sent.back(), "visible", false));
    // The later answers first: visible; the earlier ones' failures no
    // longer count.
    app.runner().releaseNewest("viewport");
    app.settle();
    EXPECT_TRUE(app.viewer()->viewportVisible());
    while (app.runner().release("viewport", FakeRunner::Reply::fail("lan_media", "stale"))) {}
    app.settle();
    EXPECT_TRUE(app.viewer()->viewportVisible());
    EXPECT_EQ(app.controller().visibleError(), "");
    // A failure of the latest report counts: invisible, and shown.
    app.runner().window()->resize(1280, 900);
    app.frames();
    while (app.runner().held("viewport") > 1) app.runner().release("viewport");
    app.runner().release("viewport", FakeRunner::Reply::fail("lan_media", "화면 영역이 없습니다."));
    app.settle();
    EXPECT_FALSE(app.viewer()->viewportVisible());
    EXPECT_EQ(app.controller().visibleError(), "화면 영역이 없습니다.");
}

TEST(ViewerPageTest, RememberedQualityIsSentOnceAndNotWhenUnavailableAtTheFirstCheck) {
    const Json remembered{
        {kIdentity,
         Json{{"alias", ""},
              {"favorite", false},
              {"display",
               Json{{"preset", 1080}, {"fps", 60}, {"fullscreen", false}, {"smooth", true}, {"upscale", false}}}}}};
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available ? "available" : "not available");
        ViewerSession app(Json{{"rememberDisplay", true}, {"autoInput", false}}, remembered);
        app.status()["peerIdentity"] = kIdentity;
        app.status()["qualityAvailable"] = available;
        app.status()["videoPreset"] = 720;
        app.status()["videoFps"] = 30;
        app.activate();
        app.status()["qualityAvailable"] = true;
        app.poll(3);
        app.frames();
        const auto sent = app.argumentsOf("setQuality");
        if (!available) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(integerOr(sent[0], "preset", 0), 1080);
        EXPECT_EQ(integerOr(sent[0], "fps", 0), 60);
        EXPECT_EQ(textOr(sent[0], "requestId"), "request-1");
    }
}

TEST(ViewerPageTest, AConfirmedQualityIsRememberedOnlyForADeviceIdentityWithRememberDisplayOn) {
    struct Case {
        const char* name;
        const char* identity;
        bool remember;
        bool stored;
    };
    const Case cases[] = {
        {"device identity, remembering", kIdentity, true, true},
        {"device identity, not remembering", kIdentity, false, false},
        {"lower-case identity", "abcdefghijklmnopqrstuvwxyz", true, false},
        {"no identity", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings ask for 1080p at 60; the video runs at 720p, 30.
        ViewerSession app(Json{{"rememberDisplay", c.remember}, {"autoInput", false}, {"width", 1920}, {"fps", 60}});
        app.status()["peerIdentity"] = c.identity;
        app.status()["qualityAvailable"] = true;
        app.status()["videoPreset"] = 720;
        app.status()["videoFps"] = 30;
        app.activate();
        ASSERT_EQ(app.argumentsOf("setQuality").size(), 1u);
        // The status confirms the change.
        app.status()["videoPreset"] = 1080;
        app.status()["videoFps"] = 60;
        app.poll(2);
        const Json file = libraryFile(app.profile());
        const Json* device = jsonField(file.at("devices"), c.identity);
        if (!c.stored) {
            EXPECT_TRUE(device == nullptr || jsonField(*device, "display") == nullptr);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->at("display").at("preset"), 1080);
        EXPECT_EQ(device->at("display").at("fps"), 60);
    }
}

TEST(ViewerPageTest, RememberedFullscreenIsRequestedOnlyWhenTheWindowIsNotFullscreen) {
    const Json remembered{
        {kIdentity,
         Json{{"alias", ""},
              {"favorite", false},
              {"display",
               Json{{"preset", 720}, {"fps", 30}, {"fullscreen", true}, {"smooth", true}, {"upscale", false}}}}}};
    for (const bool already : {false, true}) {
        SCOPED_TRACE(already ? "already fullscreen" : "windowed");
        ViewerSession app(Json{{"rememberDisplay", true}, {"autoInput", false}}, remembered);
        app.status()["peerIdentity"] = kIdentity;
        app.status()["fullscreen"] = already;
        app.activate();
        app.poll(3);
        app.frames();
        const auto sent = app.argumentsOf("setFullscreen");
        if (already) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_TRUE(boolOr(sent[0], "enabled", false));
        }
    }
}

TEST(ViewerPageTest, ToolbarFollowsTheSession) {
    struct Case {
        const char* name;
        const char* phase;
        bool granted;
        bool armed;
        bool canRequest;
        bool clipboard;
        bool fullscreen;
        // Shown: display, clipboard, request, arm, composer.
        bool display, clipboardShown, request, arm, composer;
        const char* armText;
        const char* fullscreenTip;
    };
    const Case cases[] = {
        {"connecting", "connecting", false, false, false, false, false, false, false, false, false, false, "",
         "전체화면"},
        {"view only", "active", false, false, true, false, false, true, true, true, false, false, "", "전체화면"},
        {"granted, paused", "active", true, false, false, true, false, true, true, false, true, true, "입력 재개",
         "전체화면"},
        {"granted, armed, fullscreen", "active", true, true, false, true, true, true, true, false, true, true,
         "입력 일시정지", "전체화면 해제"},
    };
    ViewerSession app(Json{{"autoInput", false}});
    app.activate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status()["phase"] = c.phase;
        app.status()["controlGranted"] = c.granted;
        app.status()["inputArmed"] = c.armed;
        app.status()["canRequestControl"] = c.canRequest;
        app.status()["clipboardGranted"] = c.clipboard;
        app.status()["fullscreen"] = c.fullscreen;
        app.poll();
        EXPECT_EQ(app.find<QToolButton>("viewerDisplay")->isVisible(), c.display);
        auto* clipboard = app.find<QToolButton>("viewerClipboard");
        EXPECT_EQ(clipboard->isVisible(), c.clipboardShown);
        if (c.clipboardShown) {
            EXPECT_EQ(clipboard->isEnabled(), c.clipboard);
            EXPECT_EQ(clipboard->toolTip(), c.clipboard
                                                ? QStringLiteral("텍스트 클립보드")
                                                : QStringLiteral("상대 PC에서 클립보드 권한을 허용하지 않았습니다"));
        }
        auto* request = app.find<QPushButton>("requestControl");
        EXPECT_EQ(request->isVisible(), c.request);
        if (c.request) {
            EXPECT_EQ(request->isEnabled(), c.canRequest);
        }
        auto* arm = app.find<QPushButton>("armInput");
        EXPECT_EQ(arm->isVisible(), c.arm);
        if (c.arm) {
            EXPECT_EQ(arm->text(), QString::fromUtf8(c.armText));
        }
        EXPECT_EQ(app.find<QPushButton>("openTextComposer")->isVisible(), c.composer);
        EXPECT_TRUE(app.find<QToolButton>("toggleFullscreen")->isVisible());
        EXPECT_EQ(app.find<QToolButton>("toggleFullscreen")->toolTip(), QString::fromUtf8(c.fullscreenTip));
        EXPECT_TRUE(app.find<QPushButton>("stopLan")->isVisible());
        if (c.fullscreen) app.screenshot("viewer_page_test", "toolbar_armed_fullscreen");
    }
    // A held command disables what depends on "busy".
    app.runner().script("remote.lan_media", "setFullscreen", FakeRunner::Reply::hold());
    app.find<QToolButton>("toggleFullscreen")->click();
    app.settle();
    EXPECT_FALSE(app.find<QToolButton>("toggleFullscreen")->isEnabled());
    EXPECT_FALSE(app.find<QPushButton>("armInput")->isEnabled());
    EXPECT_FALSE(app.find<QPushButton>("stopLan")->isEnabled());
    app.runner().release("setFullscreen");
    app.settle();
    const auto sent = app.argumentsOf("setFullscreen");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(boolOr(sent[0], "enabled", true));  // it was fullscreen
    EXPECT_TRUE(app.find<QToolButton>("toggleFullscreen")->isEnabled());
}

// After "제어 요청" the status says that the request was sent and waits for
// the host, until the host answers: granted, or declined (the session's
// reason, in red) and back to view only.
TEST(ViewerPageTest, ASentControlRequestIsSaidUntilTheHostAnswers) {
    struct Case {
        const char* name;
        const char* controlPhase;
        bool granted;
        bool canRequest;
        const char* status;
        const char* inputError = "";
    };
    const Case cases[] = {
        {"view only", "off", false, true, "화면 보기 전용"},
        {"requested", "requested", false, false, "제어 요청을 보냈습니다 · 상대방의 수락을 기다리는 중"},
        {"awaiting the host's acknowledgement", "awaiting_ack", false, false,
         "제어 요청을 보냈습니다 · 상대방의 수락을 기다리는 중"},
        {"declined: said, then view only", "off", false, true, "상대 PC에서 제어 요청을 거절했습니다.",
         "상대 PC에서 제어 요청을 거절했습니다."},
        {"granted", "enabled", true, false, "제어 중"},
    };
    ViewerSession app(Json{{"autoInput", false}});
    app.activate();
    app.runner().window()->resize(1280, 900);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status()["phase"] = "active";
        app.status()["controlPhase"] = c.controlPhase;
        app.status()["controlGranted"] = c.granted;
        app.status()["inputArmed"] = c.granted;
        app.status()["canRequestControl"] = c.canRequest;
        app.status()["inputError"] = c.inputError;
        app.poll();
        auto* status = app.find<QLabel>("inputArmedStatus");
        EXPECT_EQ(status->toolTip().toStdString(), c.status);
        EXPECT_TRUE(status->isVisible());
        EXPECT_EQ(status->property("error").toBool(), *c.inputError != '\0');
        // A declined request is no failure to report.
        EXPECT_FALSE(app.find<QWidget>("reportError")->isVisible());
        if (std::string(c.controlPhase) == "requested") app.screenshot("viewer_page_test", "control_requested");
    }
}

// A status text that the toolbar cuts is read whole over the top of the
// video, in the status's colour; one that fits is not repeated there. One
// that fits on two lines of the toolbar's height (the hint that keys wait
// for the pointer, in the default 1280-wide window with every control of a
// granted session) is shown whole there, broken after its " · ".
TEST(ViewerPageTest, AStatusTextCutInTheToolbarIsShownWholeOverTheVideo) {
    struct Case {
        const char* name;
        int width;
        const char* inputError;
        bool cut;
        bool awaitingPointer = false;
        const char* lines = "";  // when shown whole on two lines
    };
    const Case cases[] = {
        {"a long refusal in the narrowest window", 960, "Release local modifier keys before enabling remote input",
         true},
        {"the same refusal in a wide window", 1920, "Release local modifier keys before enabling remote input", false},
        {"a refusal in the narrowest window", 960, "Focus the viewer before enabling input", true},
        {"the plain status in a wide window", 1920, "", false},
        {"the hint about the pointer in the default window", 1280, "", false, true,
         "제어 중 ·\n포인터를 영상 위에 올려야 키 입력이 전달됩니다"},
        {"the hint about the pointer in a wide window", 1920, "", false, true},
    };
    ViewerSession app;
    app.status()["systemKeysAvailable"] = true;
    app.status()["systemPermissions"] = 7;
    app.status()["clipboardGranted"] = true;
    app.status()["audioAvailable"] = true;
    app.status()["audioGranted"] = true;
    app.status()["videoFps"] = 30;
    app.activate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.runner().window()->resize(c.width, 900);
        app.runner().engine()->view()->resize(c.width, 900);
        app.status()["inputError"] = c.inputError;
        app.status()["inputArmed"] = c.awaitingPointer;
        app.status()["inputAwaitingPointer"] = c.awaitingPointer;
        app.poll();
        app.frames();
        auto* status = app.find<QLabel>("inputArmedStatus");
        auto* whole = app.find<QLabel>("inputArmedStatusWhole");
        ASSERT_NE(whole, nullptr);
        const QString shown = QString(status->text()).replace(QLatin1Char('\n'), QLatin1Char(' '));
        EXPECT_EQ(shown != status->toolTip(), c.cut)
            << status->text().toStdString() << " in " << status->width() << " of " << app.runner().window()->width();
        if (*c.lines != '\0') {
            EXPECT_EQ(status->text().toStdString(), c.lines);
        } else {
            EXPECT_FALSE(status->text().contains(QLatin1Char('\n'))) << status->text().toStdString();
        }
        EXPECT_EQ(whole->isVisible(), c.cut);
        if (c.awaitingPointer) app.screenshot("viewer_page_test", "status_two_lines-" + std::to_string(c.width));
        if (!c.cut) continue;
        EXPECT_EQ(whole->text(), status->toolTip());
        EXPECT_EQ(whole->styleSheet().contains(QStringLiteral("#ff9c9c")), *c.inputError != '\0')
            << whole->styleSheet().toStdString();
        // Inside the video area, lying over it: clicks go through to the video.
        const QRect area(QPoint(0, 0), whole->parentWidget()->size());
        EXPECT_TRUE(area.contains(whole->geometry())) << whole->geometry().width();
        EXPECT_TRUE(whole->testAttribute(Qt::WA_TransparentForMouseEvents));
        app.screenshot("viewer_page_test", std::string("status_whole-") + std::to_string(c.width));
    }
}

// Pixels of the status text in an error colour (the viewer's or the theme's).
int errorPixels(QLabel* status) {
    const QImage drawn = testing::rendering(status);
    return testing::countNear(drawn, kViewerErrorColour, 30) + testing::countNear(drawn, ZeravTheme::kError, 30);
}

// What follows an error on the status line is drawn in the plain colour:
// an input refusal that went, and the attempt after a refused one (first
// while the runner still reports the refusal, then the attempt itself).
TEST(ViewerPageTest, TheStatusAfterAnErrorIsDrawnInThePlainColour) {
    {
        SCOPED_TRACE("an input refusal that went");
        ViewerSession app(Json{{"autoInput", false}});
        app.activate();
        app.status()["inputArmed"] = false;
        app.status()["inputError"] = "Focus the viewer before enabling input";
        app.poll();
        auto* status = app.find<QLabel>("inputArmedStatus");
        EXPECT_TRUE(status->property("error").toBool());
        EXPECT_GT(errorPixels(status), 0);
        app.status()["inputError"] = "";
        app.poll();
        EXPECT_EQ(status->toolTip().toStdString(), "입력 일시중지 · 영상을 클릭해 재개");
        EXPECT_FALSE(status->property("error").toBool());
        EXPECT_EQ(errorPixels(status), 0);
    }
    {
        SCOPED_TRACE("the attempt after a refused one");
        ViewerSession app;
        app.status()["role"] = "viewer";
        app.status()["phase"] = "connecting";
        app.status()["requestId"] = "request-1";
        app.poll();
        ASSERT_NE(app.viewer(), nullptr);
        app.status()["phase"] = "failed";
        app.status()["error"] = "The host declined the session";
        app.poll();
        ASSERT_EQ(app.viewer(), nullptr);
        ASSERT_FALSE(app.controller().visibleError().empty());

        // The runner has not answered "connectCode" yet and still reports
        // the refused session.
        app.runner().script("remote.lan_media", "connectCode", FakeRunner::Reply::hold());
        app.find<QLineEdit>("targetCode")->setText(QStringLiteral("987654321"));
        app.find<QPushButton>("connectCode")->click();
        app.settle();
        ASSERT_EQ(app.runner().held("connectCode"), 1u);
        ASSERT_NE(app.viewer(), nullptr);
        auto* status = app.find<QLabel>("inputArmedStatus");
        EXPECT_EQ(status->toolTip().toStdString(), "상대 PC에 연결하고 있습니다.");
        EXPECT_FALSE(status->property("error").toBool());
        EXPECT_EQ(errorPixels(status), 0);
        // It takes the new attempt and reports it.
        app.status()["phase"] = "connecting";
        app.status()["error"] = "";
        app.status()["requestId"] = "request-2";
        ASSERT_TRUE(app.runner().release("connectCode"));
        app.settle();
        ASSERT_NE(app.viewer(), nullptr);
        EXPECT_EQ(status->toolTip().toStdString(), "상대 PC에 연결하고 있습니다.");
        EXPECT_FALSE(status->property("error").toBool());
        EXPECT_EQ(errorPixels(status), 0);
        app.screenshot("viewer_page_test", "attempt_after_refusal");
        // A failure of this attempt is shown again.
        app.status()["phase"] = "failed";
        app.status()["error"] = "The host declined the session";
        app.poll();
        EXPECT_FALSE(app.controller().visibleError().empty());
    }
}

// A copy made on this PC that the session did not send (too long) is told
// after the session's status, also after the host took control back, in the
// error colour, read whole in the toolbar or over the video, with nothing to
// report; once the status has it no more the line is the status alone again.
TEST(ViewerPageTest, ACopyNotSentIsToldAfterTheStatusUntilTheStatusHasItNoMore) {
    const std::string notSent = "복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.";
    struct Case {
        const char* name;
        int width;
        bool granted, armed;
        const char* status;
        // The input's refusal the status reports ("" for none).
        const char* inputError = "";
    };
    const Case cases[] = {
        {"in control, the default window", 1280, true, true, "제어 중"},
        {"in control, the narrowest window", 960, true, true, "제어 중"},
        {"paused, the default window", 1280, true, false, "입력 일시중지 · 영상을 클릭해 재개"},
        {"view only, a wide window", 1920, false, false, "화면 보기 전용"},
        {"control taken back, the default window", 1280, false, false, "상대 PC에서 제어를 중단했습니다.",
         "상대 PC에서 제어를 중단했습니다."},
    };
    ViewerSession app(Json{{"autoInput", false}});
    app.status()["clipboardGranted"] = true;
    app.status()["videoFps"] = 30;
    app.activate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.runner().window()->resize(c.width, 900);
        app.runner().engine()->view()->resize(c.width, 900);
        app.status()["controlGranted"] = c.granted;
        app.status()["canRequestControl"] = !c.granted;
        app.status()["inputArmed"] = c.armed;
        app.status()["inputError"] = c.inputError;
        app.status()["clipboardNotSent"] = notSent;
        app.poll();
        app.frames();
        auto* status = app.find<QLabel>("inputArmedStatus");
        auto* whole = app.find<QLabel>("inputArmedStatusWhole");
        const std::string told = std::string(c.status) + " · " + notSent;
        EXPECT_EQ(status->toolTip().toStdString(), told);
        const bool inToolbar =
            QString(status->text()).replace(QLatin1Char('\n'), QLatin1Char(' ')) == status->toolTip();
        const bool overVideo = whole->isVisible() && whole->text() == status->toolTip();
        EXPECT_TRUE(inToolbar || overVideo) << status->text().toStdString();
        EXPECT_GT(errorPixels(status), 0);
        EXPECT_FALSE(app.find<QWidget>("reportError")->isVisible());
        const bool revoked = *c.inputError != '\0';
        app.screenshot("viewer_page_test", "copy_not_sent-" + std::to_string(c.width) + (c.armed ? "" : "-paused") +
                                               (revoked ? "-revoked" : ""));

        app.status()["clipboardNotSent"] = "";
        app.poll();
        app.frames();
        EXPECT_EQ(status->toolTip().toStdString(), c.status);
        EXPECT_EQ(errorPixels(status) > 0, revoked);
        EXPECT_FALSE(app.find<QWidget>("reportError")->isVisible());
        app.status()["inputError"] = "";
    }
}

// Space on "입력 일시정지" pauses and Space again resumes, and Space on the
// full-screen button enters and leaves full screen: the button keeps the
// keyboard focus though the command between disables it for a moment.
TEST(ViewerPageTest, AToolbarButtonKeepsTheKeyboardFocusThroughItsCommands) {
    struct Case {
        const char* button;
        const char* method;
        const char* status;  // the status key the command turns over
        const char* on;      // the button's text or tooltip while it is on
        const char* off;
    };
    const Case cases[] = {
        {"armInput", "armInput", "inputArmed", "입력 일시정지", "입력 재개"},
        {"toggleFullscreen", "setFullscreen", "fullscreen", "전체화면 해제", "전체화면"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        ViewerSession app(Json{{"autoInput", false}});
        app.activate();
        app.runner().window()->resize(1280, 900);
        app.runner().window()->activateWindow();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return app.runner().window()->isActiveWindow(); }));
        app.runner().script("remote.lan_media", c.method, FakeRunner::Reply::hold());
        auto* button = app.find<QAbstractButton>(c.button);
        const auto shown = [&] {
            return (std::string_view(c.button) == "armInput" ? button->text() : button->toolTip()).toStdString();
        };
        ASSERT_EQ(shown(), c.off);
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        for (const bool on : {true, false, true}) {
            SCOPED_TRACE(on ? "on" : "off");
            for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
                QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
                QApplication::sendEvent(QApplication::focusWidget(), &key);
            }
            app.settle();
            ASSERT_EQ(app.runner().held(c.method), 1u);
            // Disabled while the command runs: the focus waits meanwhile,
            // on no other control, where a Space would act on that one.
            EXPECT_FALSE(button->isEnabled());
            const QWidget* waiting = QApplication::focusWidget();
            EXPECT_TRUE(waiting == nullptr || qobject_cast<const QAbstractButton*>(waiting) == nullptr)
                << "the focus went on to " << waiting->objectName().toStdString();
            app.runner().release(c.method);
            app.status()[c.status] = on;
            app.poll();
            EXPECT_TRUE(button->isEnabled());
            EXPECT_TRUE(button->hasFocus());
            EXPECT_EQ(shown(), on ? c.on : c.off);
        }
    }
}

// Every control of the toolbar shows the keyboard focus: a frame in the
// accent colour along its whole edge, the icon buttons as the text buttons.
TEST(ViewerPageTest, EveryToolbarControlShowsTheKeyboardFocusAlongItsEdge) {
    ViewerSession app(Json{{"autoInput", false}});
    app.status()["qualityAvailable"] = true;
    app.status()["audioAvailable"] = true;
    app.status()["audioGranted"] = true;
    app.status()["systemKeysAvailable"] = true;
    app.status()["systemPermissions"] = 7;
    app.status()["clipboardGranted"] = true;
    app.status()["qualityError"] = "quality refused";  // shows "오류 보고"
    app.activate();
    app.runner().window()->resize(1600, 900);
    app.runner().window()->activateWindow();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return app.runner().window()->isActiveWindow(); }));
    const QColor accent = QColor::fromRgba(ZeravTheme::kPrimary);
    const auto isAccent = [&](QColor colour) {
        return std::abs(colour.red() - accent.red()) <= 8 && std::abs(colour.green() - accent.green()) <= 8 &&
               std::abs(colour.blue() - accent.blue()) <= 8;
    };
    for (const char* name : {"viewerSound", "viewerQuality", "systemActions", "viewerDisplay", "viewerClipboard",
                             "reportError", "armInput", "openTextComposer", "toggleFullscreen", "stopLan"}) {
        SCOPED_TRACE(name);
        auto* control = app.find<QAbstractButton>(QString::fromLatin1(name));
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(control->isVisible() && control->isEnabled());
        app.viewer()->setFocus(Qt::OtherFocusReason);
        app.settle();
        const QSize size = control->size();
        const QImage plain = control->grab().toImage();
        control->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(control->hasFocus());
        app.settle();
        const QImage focused = control->grab().toImage();
        ASSERT_EQ(focused.size(), plain.size());
        EXPECT_NE(focused, plain) << "the focus does not show";
        const int r = static_cast<int>(focused.devicePixelRatio());
        // The middle of each edge, outermost pixel.
        const QPoint edges[] = {{0, size.height() / 2},
                                {size.width() - 1, size.height() / 2},
                                {size.width() / 2, 0},
                                {size.width() / 2, size.height() - 1}};
        for (const QPoint edge : edges) {
            const QColor at = focused.pixelColor(edge * r);
            EXPECT_TRUE(isAccent(at)) << "at " << edge.x() << "," << edge.y() << ": " << at.name().toStdString();
            EXPECT_FALSE(isAccent(plain.pixelColor(edge * r))) << "unfocused at " << edge.x() << "," << edge.y();
        }
        EXPECT_EQ(control->size(), size) << "the focus changed the control's size";
    }
    app.screenshot("viewer_page_test", "toolbar_focus");
}

TEST(ViewerPageTest, MenusSendConfigureWithTheFlippedKey) {
    struct Case {
        const char* menu;
        const char* value;
        const char* key;
    };
    const Case cases[] = {
        {"viewerDisplayMenu", "interpolation", "frameInterpolation"},
        {"viewerDisplayMenu", "performance", "showPerformance"},
        {"viewerDisplayMenu", "cursor", "showRemoteCursor"},
        {"viewerClipboardMenu", "sendClipboard", "sendClipboard"},
        {"viewerClipboardMenu", "receiveClipboard", "receiveClipboard"},
    };
    ViewerSession app(Json{{"autoInput", false}});
    app.status()["clipboardGranted"] = true;
    app.activate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const bool before = app.controller().library().settings().at(c.key).get<bool>();
        auto* action = app.find<QMenu>(c.menu)->findChild<QAction*>(c.value);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->isChecked(), before);
        app.runner().clearLog();
        action->trigger();
        app.settle();
        const auto sent = app.argumentsOf("configure");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(boolOr(sent[0], c.key, before), !before);
        EXPECT_EQ(app.controller().library().settings().at(c.key).get<bool>(), !before);
        EXPECT_EQ(action->isChecked(), !before);
    }
    // The display's own items change this session's display, not settings.
    auto* smooth = app.find<QMenu>("viewerDisplayMenu")->findChild<QAction*>("smooth");
    const bool smoothBefore = smooth->isChecked();
    app.runner().clearLog();
    smooth->trigger();
    app.settle();
    EXPECT_TRUE(app.argumentsOf("configure").empty());
    EXPECT_EQ(smooth->isChecked(), !smoothBefore);
    EXPECT_EQ(app.viewer()->viewport()->video()->smooth(), !smoothBefore);
    EXPECT_TRUE(app.find<QMenu>("viewerDisplayMenu")->toolTipsVisible());
}

TEST(ViewerPageTest, PasswordPanelForConsentWithPasswordOnly) {
    ViewerSession app(Json{{"autoInput", false}});
    app.status()["role"] = "viewer";
    app.status()["phase"] = "awaiting_consent";
    app.status()["requestId"] = "request-1";
    app.poll();
    // Without "passwordAvailable": the viewport with its placeholder.
    EXPECT_EQ(app.viewer()->passwordPanel(), nullptr);
    ASSERT_NE(app.viewer()->viewport(), nullptr);
    EXPECT_TRUE(app.find<QLabel>("viewportPlaceholder")->isVisible());

    app.status()["passwordAvailable"] = true;
    app.poll();
    ASSERT_NE(app.viewer()->passwordPanel(), nullptr);
    auto* field = app.find<QLineEdit>("passwordField");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field->inputMethodHints() & Qt::ImhSensitiveData);
    // Enter on an empty field sends nothing.
    pressEnter(field);
    app.settle();
    EXPECT_TRUE(app.argumentsOf("authenticatePassword").empty());
    // Enter sends the text as typed, then the field is empty.
    field->setText(QStringLiteral(" pass 1 "));
    pressEnter(field);
    app.settle();
    auto sent = app.argumentsOf("authenticatePassword");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(textOr(sent[0], "password"), " pass 1 ");
    EXPECT_EQ(textOr(sent[0], "requestId"), "request-1");
    EXPECT_TRUE(field->text().isEmpty());
    // A refused send empties the field too; "accessError" shows.
    app.runner().script("remote.lan_media", "authenticatePassword", FakeRunner::Reply::fail("lan_media", "refused"));
    field->setText(QStringLiteral("second"));
    app.find<QPushButton>("passwordSubmit")->click();
    app.settle();
    EXPECT_TRUE(field->text().isEmpty());
    app.status()["accessError"] = "비밀번호가 틀렸습니다.";
    app.poll();
    EXPECT_EQ(app.find<QLabel>("accessError")->text(), QStringLiteral("비밀번호가 틀렸습니다."));
    field->setText(QStringLiteral("typed"));
    app.screenshot("viewer_page_test", "password_panel");
    field->clear();
    // While "passwordPending": nothing is sent.
    app.status()["passwordPending"] = true;
    app.poll();
    field->setText(QStringLiteral("third"));
    pressEnter(field);
    app.settle();
    EXPECT_EQ(app.argumentsOf("authenticatePassword").size(), 2u);
    EXPECT_EQ(app.find<QPushButton>("passwordSubmit")->text(), QStringLiteral("확인 중…"));
    // A new request: a fresh, empty panel.
    app.status()["passwordPending"] = false;
    app.status()["requestId"] = "request-2";
    PasswordPanel* old = app.viewer()->passwordPanel();
    app.poll();
    ASSERT_NE(app.viewer()->passwordPanel(), nullptr);
    EXPECT_NE(app.viewer()->passwordPanel(), old);
    EXPECT_TRUE(app.viewer()->passwordPanel()->field()->text().isEmpty());
}

TEST(ViewerPageTest, ClosingTheScreenWhileACallIsHeldChangesNothingAfterwards) {
    for (const char* method : {"armInput", "sendText"}) {
        SCOPED_TRACE(method);
        ViewerSession app(Json{{"autoInput", false}});
        app.runner().script("remote.lan_media", method, FakeRunner::Reply::hold());
        if (std::string(method) == "sendText") {
            app.activate();
            app.find<QPushButton>("openTextComposer")->click();
            app.settle();
            app.find<QLineEdit>("remoteTextDraft")->setText(QStringLiteral("안녕"));
            app.find<QPushButton>("sendText")->click();
            app.settle();
        } else {
            app.activate();
            app.find<QPushButton>("armInput")->click();  // resume
            app.settle();
        }
        ASSERT_EQ(app.runner().held(method), 1u);
        // The screen goes while the call is held (the root page drops it).
        delete app.viewer();
        app.runner().clearLog();
        app.runner().release(method);
        app.settle();
        // Nothing of the old screen ran: no further command and no notice.
        EXPECT_TRUE(app.runner().callsOf("sendText").empty());
        EXPECT_TRUE(app.runner().callsOf("armInput").empty());
        EXPECT_EQ(app.find<QLabel>("textNotice") == nullptr || !app.find<QLabel>("textNotice")->isVisible(), true);
    }
}

// Every text a visible widget shows, tooltips left out.
std::vector<QString> shownTexts(QWidget* window) {
    std::vector<QString> texts;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) texts.push_back(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts.push_back(button->text());
    }
    return texts;
}

bool anyEnglishSentence(const std::vector<QString>& texts) {
    for (const QString& text : texts) {
        if (text.contains(QStringLiteral(" the ")) || text.contains(QStringLiteral("before"))) return true;
    }
    return false;
}

// A session that starts fullscreen arms input before the runner has the
// window in front: the refusal leaves input paused, said in the status line,
// and no error. Asked for by the user, a refusal reads in Korean. When the
// session ends, its errors go with it: the home screen says how it ended.
TEST(ViewerPageTest, ArmingRefusalsReadInKoreanAndGoWithTheirSession) {
    struct Case {
        const char* name;
        const char* phase;
        const char* runnerError;
        const char* homeError;  // the home screen's error line, empty: none
    };
    const Case cases[] = {
        {"the host vanished", "failed", "WebRTC connection failed", "상대 PC와의 연결이 끊어졌습니다."},
        {"the host ended it", "closed", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerSession app(Json{{"startFullscreen", true}});
        app.runner().script("remote.lan_media", "armInput",
                            FakeRunner::Reply::fail("lan_media", "Focus the viewer before enabling input"));
        app.activate();
        app.poll(3);
        app.frames();
        ASSERT_EQ(app.runner().callsOf("setFullscreen").size(), 1u);
        ASSERT_EQ(app.armedGenerations(), std::vector<std::int64_t>{1});
        auto* status = app.find<QLabel>("inputArmedStatus");
        EXPECT_EQ(status->toolTip().toStdString(), "입력 일시중지 · 영상을 클릭해 재개");
        EXPECT_FALSE(status->property("error").toBool());
        EXPECT_FALSE(anyEnglishSentence(shownTexts(app.runner().window())));
        app.screenshot("viewer_page_test", std::string("arm_refused_unasked-") + c.phase);

        // The user taps the video: the refusal is news now, in Korean.
        RemoteVideoBox* box = app.viewer()->viewport()->box();
        const QPointF middle(box->width() / 2.0, box->height() / 2.0);
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, middle, box->mapToGlobal(middle), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(box, &event);
        }
        app.settle();
        ASSERT_EQ(app.armedGenerations(), (std::vector<std::int64_t>{1, 1}));
        EXPECT_EQ(status->toolTip().toStdString(), "ZERAV 창을 선택한 뒤 입력을 재개하세요.");
        EXPECT_TRUE(status->property("error").toBool());
        EXPECT_FALSE(anyEnglishSentence(shownTexts(app.runner().window())));
        app.screenshot("viewer_page_test", std::string("arm_refused_asked-") + c.phase);

        // The session ends.
        app.status()["phase"] = c.phase;
        app.status()["error"] = c.runnerError;
        app.status()["controlGranted"] = false;
        app.poll();
        ASSERT_EQ(app.viewer(), nullptr);
        auto* line = app.find<QLabel>("lanError");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ((line->isVisible() ? line->text() : QString()).toStdString(), c.homeError);
        EXPECT_FALSE(anyEnglishSentence(shownTexts(app.runner().window())));
        app.screenshot("viewer_page_test", std::string("home_after_session-") + c.phase);
    }
}

}  // namespace
}  // namespace app
