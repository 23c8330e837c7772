// test-labels: unit
// The root page: home and viewer screens follow the controller, the viewer's
// status line, and a page destroyed while replies are outstanding.
#include "app/session/lan_page.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "app/home/device_tile.hpp"
#include "app/testing/app_harness.hpp"
#include "app/ui/zerav_theme.hpp"
#include "remote/lan/discovery.hpp"

namespace app {
namespace {

using testing::AppHarness;
using testing::FakeRunner;
using testing::recentDevice;

struct RunningApp : AppHarness {
    RunningApp() {
        status()["localCode"] = "123456789";
        status()["listening"] = true;
        start();
        poll();
    }
    void viewerPhase(const char* phase) {
        status()["role"] = "viewer";
        status()["phase"] = phase;
        status()["listening"] = false;
        status()["peerCode"] = "987654321";
        poll();
    }
};

TEST(LanPageTest, ConnectShowsTheViewerAndTheEndOfTheSessionReturnsHome) {
    RunningApp app;
    ASSERT_NE(app.home(), nullptr);
    EXPECT_EQ(app.viewer(), nullptr);
    app.runner().script("remote.lan_media", "connectCode", FakeRunner::Reply::hold());
    app.find<QLineEdit>("targetCode")->setText(QStringLiteral("987654321"));
    app.find<QPushButton>("connectCode")->click();
    app.settle();
    // A connect under way shows the viewer at once.
    ASSERT_NE(app.viewer(), nullptr);
    EXPECT_EQ(app.home(), nullptr);
    app.runner().release("connectCode");
    app.viewerPhase("connecting");
    ASSERT_NE(app.viewer(), nullptr);

    app.viewerPhase("active");
    app.find<QPushButton>("stopLan")->click();
    app.settle();
    ASSERT_EQ(app.runner().callsOf("stop").size(), 1u);
    // Only "stop" went; the next status decides.
    ASSERT_NE(app.viewer(), nullptr);
    app.status()["phase"] = "closed";
    app.poll();
    EXPECT_EQ(app.viewer(), nullptr);
    ASSERT_NE(app.home(), nullptr);
    // The new home screen's field still holds the code typed before.
    EXPECT_EQ(app.find<QLineEdit>("targetCode")->text().toStdString(), "987654321");
}

// The code field keeps what was typed, however the connect ended: the next
// try needs no retyping, through every home screen built meanwhile.
TEST(LanPageTest, TheCodeFieldKeepsItsTextThroughTheViewerScreen) {
    struct Case {
        const char* name;
        const char* typed;
        const char* phase;  // the status after the connect
        long coreReason;
        const char* error;  // the status's error
    };
    const std::vector<Case> cases = {
        {"refused by the host", "987654321", "closed", 12, ""},
        {"not found", "987 654 321", "failed", 0,
         "이 코드의 PC를 같은 내부망에서 찾지 못했습니다. 상대 앱과 네트워크 연결을 확인해 주세요."},
        {"refused connection", "987-654-321", "failed", 0, "Connect to LAN host failed (errno 111)"},
        {"ended by the host", "987654321", "closed", 16, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApp app;
        app.runner().script("remote.lan_media", "connectCode", FakeRunner::Reply::hold());
        app.find<QLineEdit>("targetCode")->setText(QString::fromUtf8(c.typed));
        app.find<QPushButton>("connectCode")->click();
        app.settle();
        ASSERT_NE(app.viewer(), nullptr);
        EXPECT_EQ(app.find<QLineEdit>("targetCode"), nullptr);
        app.runner().release("connectCode");
        app.status()["requestId"] = "request-1";
        app.viewerPhase("connecting");
        app.status()["phase"] = c.phase;
        app.status()["coreReason"] = toolkit::EncodableValue(c.coreReason);
        app.status()["error"] = c.error;
        app.poll();
        ASSERT_EQ(app.viewer(), nullptr);
        ASSERT_NE(app.home(), nullptr);
        EXPECT_EQ(app.find<QLineEdit>("targetCode")->text().toStdString(), c.typed);
        // A second round: the field goes with the next home screen again.
        app.find<QPushButton>("connectCode")->click();
        app.settle();
        ASSERT_NE(app.viewer(), nullptr);
        app.runner().release("connectCode");
        app.viewerPhase("connecting");
        app.status()["phase"] = c.phase;
        app.poll();
        ASSERT_NE(app.home(), nullptr);
        EXPECT_EQ(app.find<QLineEdit>("targetCode")->text().toStdString(), c.typed);
        EXPECT_EQ(app.runner().callsOf("connectCode").size(), 2u);
    }
}

// How a session ended, and what the home screen then says.
struct SessionEndCase {
    const char* name;
    const char* phase;  // the status after the session; "" for this app's own "stop"
    long coreReason;
    const char* text;
};

// Back home after a viewer session, the screen says why it ended when this
// app did not end it; the next connect clears it.
TEST(LanPageTest, TheHomeScreenSaysWhyTheViewerSessionEnded) {
    const std::vector<SessionEndCase> cases = {
        {"the host ended it", "closed", 16, "상대 PC에서 연결을 종료했습니다."},
        {"the connection closed", "closed", 15, "상대 PC와의 연결이 끊어졌습니다."},
        {"the session failed", "failed", 0, "상대 PC와의 연결이 끊어졌습니다."},
        {"listening again unseen", "listening", 0, "상대 PC와의 연결이 끊어졌습니다."},
        {"stopped here by the runner", "closed", 14, ""},
        {"stopped here by \"연결 종료\"", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApp app;
        app.status()["requestId"] = "request-1";
        app.viewerPhase("active");
        ASSERT_NE(app.viewer(), nullptr);
        if (std::string_view(c.phase).empty()) {
            // The runner answers "stop" once the session ended and listens again.
            app.status()["phase"] = "listening";
            app.status()["listening"] = true;
            app.status()["role"] = "host";
            app.status()["requestId"] = "";
            app.find<QPushButton>("stopLan")->click();
            app.settle();
        } else {
            app.status()["phase"] = c.phase;
            if (std::string_view(c.phase) == "listening") {
                app.status()["role"] = "host";
                app.status()["listening"] = true;
            }
            app.status()["coreReason"] = toolkit::EncodableValue(c.coreReason);
            app.poll();
            // The runner listens again on the next poll: the text stays.
            app.status()["phase"] = "listening";
            app.status()["listening"] = true;
            app.status()["role"] = "host";
            app.status()["requestId"] = "";
            app.status()["coreReason"] = toolkit::EncodableValue(0L);
            app.poll();
        }
        ASSERT_NE(app.home(), nullptr);
        auto* label = app.find<QLabel>("sessionEnd");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.text);
        EXPECT_EQ(label->isVisibleTo(app.home()), *c.text != '\0');
        if (*c.text == '\0') continue;
        app.screenshot("lan_page_test", std::string("session_end-") + std::to_string(c.coreReason));
        // A new connect: the old end is no longer the news.
        app.runner().script("remote.lan_media", "connectCode", FakeRunner::Reply::hold());
        app.find<QLineEdit>("targetCode")->setText(QStringLiteral("987654321"));
        app.find<QPushButton>("connectCode")->click();
        app.settle();
        EXPECT_TRUE(app.controller().sessionEnd().empty());
        app.runner().release("connectCode");
        app.settle();
    }
}

// Back home after a hosted session, the host is told the same when the
// viewer ended it or the connection went away; an end of its own (the host
// panel's or the connected bar's "연결 종료", which the runner reports as
// stopped here or not at all) says nothing. The next active session clears it.
TEST(LanPageTest, TheHomeScreenSaysWhyTheHostedSessionEnded) {
    const std::vector<SessionEndCase> cases = {
        {"the viewer ended it", "closed", 16, "상대 PC에서 연결을 종료했습니다."},
        {"the connection closed", "closed", 15, "상대 PC와의 연결이 끊어졌습니다."},
        {"stopped at the connected bar", "closed", 14, ""},
        {"the session failed", "failed", 0, ""},
        {"stopped by the host panel", "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApp app;
        const auto listen = [&app] {
            app.status()["phase"] = "listening";
            app.status()["listening"] = true;
            app.status()["requestId"] = "";
            app.status()["coreReason"] = toolkit::EncodableValue(0L);
        };
        const auto host = [&app](const char* requestId) {
            app.status()["role"] = "host";
            app.status()["phase"] = "active";
            app.status()["listening"] = false;
            app.status()["requestId"] = requestId;
            app.status()["peerCode"] = "987654321";
            app.poll();
        };
        host("request-1");
        ASSERT_TRUE(app.find<QWidget>("hostPanel")->isVisibleTo(app.home()));
        if (std::string_view(c.phase).empty()) {
            // The runner answers "stop" once the session ended and listens again.
            listen();
            app.find<QPushButton>("stopLan")->click();
            app.settle();
        } else {
            app.status()["phase"] = c.phase;
            app.status()["coreReason"] = toolkit::EncodableValue(c.coreReason);
            app.poll();
            // The runner listens again on the next poll: the text stays.
            listen();
            app.poll();
        }
        auto* label = app.find<QLabel>("sessionEnd");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text().toStdString(), c.text);
        EXPECT_EQ(label->isVisibleTo(app.home()), *c.text != '\0');
        if (*c.text == '\0') continue;
        app.screenshot("lan_page_test", std::string("hosted_session_end-") + std::to_string(c.coreReason));
        // The next hosted session: the old end is no longer the news.
        host("request-2");
        EXPECT_TRUE(app.controller().sessionEnd().empty());
        EXPECT_FALSE(label->isVisibleTo(app.home()));
    }
}

TEST(LanPageTest, ViewerStatusLineFollowsErrorsPhaseAndControl) {
    struct Case {
        const char* name;
        const char* phase;
        bool granted;
        bool armed;
        const char* inputError;
        const char* runnerError;
        const char* text;
        bool error;
        bool report = false;  // "오류 보고" beside the line
    };
    const std::vector<Case> cases = {
        {"connecting", "connecting", false, false, "", "", "상대 PC에 연결하고 있습니다.", false},
        {"consent", "awaiting_consent", false, false, "", "", "상대방의 수락을 기다리고 있습니다.", false},
        {"ack", "awaiting_ack", false, false, "", "", "상대방의 수락을 기다리고 있습니다.", false},
        {"verifying", "verifying", false, false, "", "", "상대 기기를 확인하고 있습니다.", false},
        {"view only", "active", false, false, "", "", "화면 보기 전용", false},
        {"paused", "active", true, false, "", "", "입력 일시중지 · 영상을 클릭해 재개", false},
        {"controlling", "active", true, true, "", "", "제어 중", false},
        {"input error", "active", true, true, "입력이 막혔습니다.", "", "입력이 막혔습니다.", true, true},
        {"runner error first", "active", true, true, "입력이 막혔습니다.", "세션이 끊겼습니다.", "세션이 끊겼습니다.", true,
         true},
        // An ordinary outcome: no "오류 보고" beside it.
        {"control ended by the host", "active", false, false, "상대 PC에서 제어를 중단했습니다.", "",
         "상대 PC에서 제어를 중단했습니다.", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApp app;
        app.status()["controlGranted"] = c.granted;
        app.status()["controlGeneration"] = toolkit::EncodableValue(static_cast<long>(c.granted ? 3 : 0));
        app.status()["inputArmed"] = c.armed;
        app.status()["inputError"] = c.inputError;
        app.status()["error"] = c.runnerError;
        app.viewerPhase(c.phase);
        auto* status = app.find<QLabel>("inputArmedStatus");
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->toolTip().toStdString(), c.text);
        EXPECT_EQ(status->property("error").toBool(), c.error);
        EXPECT_EQ(app.find<QWidget>("reportError")->isVisibleTo(app.viewer()), c.report);
        EXPECT_EQ(app.find<QLabel>("viewerPeerCode")->text().toStdString(), "987 654 321");
    }
}

// Back home after a failed attempt, "오류 보고" stands beside a failure, not
// beside an ordinary outcome that the text explains: a code that names no PC
// or is none, or this PC's own code.
TEST(LanPageTest, TheHomeScreenOffersTheErrorReportOnlyForFailures) {
    struct Case {
        const char* name;
        std::string runnerError;
        const char* text;
        bool report;
    };
    const std::vector<Case> cases = {
        {"no PC answers the code", std::string(remote::lan::kDiscoveryNotFoundText),
         "이 코드의 PC를 같은 내부망에서 찾지 못했습니다. 상대 앱과 네트워크 연결을 확인해 주세요.", false},
        {"not a code", "Invalid discovery code", "상대 PC의 숫자 코드 9자리를 입력하세요.", false},
        {"this PC's code", "이 PC의 코드입니다. 상대 PC의 코드를 입력해 주세요.",
         "이 PC의 코드입니다. 상대 PC의 코드를 입력해 주세요.", false},
        {"a failure", "Wait for LAN signaling socket failed (errno 9)",
         "네트워크 오류(9)로 연결하지 못했습니다. 네트워크 연결을 확인하고 다시 시도해 주세요.", true},
        {"an unknown failure", "Unsupported screen quality", kUnknownFailureText, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApp app;
        app.viewerPhase("discovering");
        app.status()["phase"] = "failed";
        app.status()["error"] = c.runnerError;
        app.poll();
        ASSERT_NE(app.home(), nullptr);
        EXPECT_EQ(app.find<QLabel>("lanError")->text().toStdString(), c.text);
        EXPECT_TRUE(app.find<QWidget>("errorRow")->isVisibleTo(app.home()));
        EXPECT_EQ(app.find<QWidget>("reportError")->isVisibleTo(app.home()), c.report);
    }
}

TEST(LanPageTest, StopIsDisabledWhileACommandRuns) {
    RunningApp app;
    app.viewerPhase("active");
    app.runner().script("remote.lan_media", "stop", FakeRunner::Reply::hold());
    app.find<QPushButton>("stopLan")->click();
    app.settle();
    EXPECT_FALSE(app.find<QPushButton>("stopLan")->isEnabled());
    app.runner().release("stop", FakeRunner::Reply::fail("lan_media", "The LAN viewer is closing"));
    app.settle();
    EXPECT_TRUE(app.find<QPushButton>("stopLan")->isEnabled());
    EXPECT_EQ(app.find<QLabel>("inputArmedStatus")->toolTip().toStdString(),
              "ZERAV가 종료되는 중입니다. 다시 실행한 뒤 연결해 주세요.");
    app.screenshot("lan_page_test", "viewer_error");
}

// The home screen looks the same before and after a viewer session, and
// every screen, however late it is built, takes the theme's text size.
TEST(LanPageTest, TheHomeScreenKeepsItsSizesAfterAViewerSession) {
    RunningApp app;
    app.settle();
    struct Sizes {
        QSize field, tab, connect;
        int pixels;
    };
    auto measure = [&] {
        return Sizes{app.find<QLineEdit>("targetCode")->size(), app.find<QPushButton>("recentTab")->size(),
                     app.find<QPushButton>("connectCode")->size(),
                     app.find<QLineEdit>("targetCode")->font().pixelSize()};
    };
    const Sizes before = measure();
    EXPECT_EQ(before.pixels, ZeravTheme::kFontSize);
    app.screenshot("lan_page_test", "home_before_viewer");
    // A session with the toolbar's quality and sound panels opened.
    app.status()["controlGranted"] = true;
    app.status()["controlGeneration"] = toolkit::EncodableValue(static_cast<long>(1));
    app.status()["qualityAvailable"] = true;
    app.status()["audioAvailable"] = true;
    app.status()["audioGranted"] = true;
    app.status()["systemKeysAvailable"] = true;
    app.viewerPhase("active");
    ASSERT_NE(app.viewer(), nullptr);
    app.find<QToolButton>("viewerQuality")->click();
    app.settle();
    app.find<QToolButton>("viewerSound")->click();
    app.settle();
    for (const char* name : {"stopLan", "armInput", "inputArmedStatus"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(app.find(QString::fromLatin1(name))->font().pixelSize(), ZeravTheme::kFontSize);
    }
    app.screenshot("lan_page_test", "viewer_between");
    app.status()["phase"] = "closed";
    app.poll();
    ASSERT_NE(app.home(), nullptr);
    const Sizes after = measure();
    app.screenshot("lan_page_test", "home_after_viewer");
    EXPECT_EQ(after.field, before.field);
    EXPECT_EQ(after.tab, before.tab);
    EXPECT_EQ(after.connect, before.connect);
    EXPECT_EQ(after.pixels, ZeravTheme::kFontSize);
}

// Destroys the app's root while something is outstanding, then lets it
// arrive: nothing of the app may run.
TEST(LanPageTest, ADestroyedPageIgnoresRepliesThatArriveLater) {
    struct Case {
        const char* name;
        std::function<void(AppHarness&)> begin;
        std::function<void(AppHarness&)> finish;
    };
    std::optional<std::function<void(std::optional<QByteArray>)>> heldRead;
    DeviceWallpaper::setReader([&](const QString&, auto done) { heldRead = std::move(done); });
    const std::vector<Case> cases = {
        {"version",
         [](AppHarness& app) {
             app.runner().script("zerav.desktop", "version", FakeRunner::Reply::hold());
             app.find<QToolButton>("appMenu")->click();
             app.find<QToolButton>("appMenu")->findChild<QMenu*>()->findChild<QAction*>("about")->trigger();
             app.settle();
             ASSERT_EQ(app.runner().held("version"), 1u);
         },
         [](AppHarness& app) {
             app.runner().release("version", FakeRunner::Reply::ok(toolkit::EncodableMap{{"version", "0.3.8+30"}}));
         }},
        {"wallpaper",
         [&](AppHarness& app) {
             app.status()["recentDevices"] = toolkit::EncodableList{
                 recentDevice("ABCDEFGHIJKLMNOPQRSTUVWXYA", "111222333", 1, "/nonexistent/a.bmp", 1)};
             app.poll();
             ASSERT_TRUE(heldRead.has_value());
         },
         [&](AppHarness&) { (*heldRead)(QByteArray("BM")); }},
        {"command",
         [](AppHarness& app) {
             app.runner().script("remote.lan_media", "connectCode", FakeRunner::Reply::hold());
             app.find<QLineEdit>("targetCode")->setText(QStringLiteral("987654321"));
             app.find<QPushButton>("connectCode")->click();
             app.settle();
             ASSERT_EQ(app.runner().held("connectCode"), 1u);
         },
         [](AppHarness& app) { app.runner().release("connectCode"); }},
        {"status",
         [](AppHarness& app) {
             app.runner().script("remote.lan_media", "status", FakeRunner::Reply::hold());
             app.clock().advance(LanController::kPollPeriod);
             testing::drain_events();
             ASSERT_EQ(app.runner().held("status"), 1u);
         },
         [](AppHarness& app) { app.runner().release("status", FakeRunner::Reply::ok(app.status())); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningApp app;
        c.begin(app);
        delete app.root();
        testing::drain_events();
        c.finish(app);
        testing::drain_events();
        app.clock().advance(std::chrono::seconds(5));
        testing::drain_events();
        EXPECT_EQ(app.runner().window()->findChild<QWidget*>("LanApp"), nullptr);
        heldRead.reset();
    }
    DeviceWallpaper::setReader({});
}

}  // namespace
}  // namespace app
