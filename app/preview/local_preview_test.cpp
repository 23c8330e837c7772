// test-labels: unit
// The local preview screen built by the app's start from its arguments, on a
// FakeRunner answering "remote.local_media", the fake clock (status poll and
// cycle wait) and a host whose frames the test draws: state texts, start and
// status failures, the shared stop, the counted frames and their
// percentiles, restarts, automatic cycles, a start-up error, disabled
// controls, missing numbers, disposal and screenshots.
#include "app/preview/local_preview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>

#include "app/roots.hpp"
#include "app/testing/pixel_checks.hpp"
#include "app/testing/test_support.hpp"
#include "app/testing/app_harness.hpp"
#include "app/testing/fake_host.hpp"
#include "app/testing/viewer_fixture.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/texture_view.hpp"

namespace app {
namespace {

using testing::FakeClock;
using testing::FakeHost;
using testing::FakeRunner;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using Reply = FakeRunner::Reply;

EncodableMap runningStatus(std::int64_t decoded) {
    return EncodableMap{{"running", true},
                        {"error", ""},
                        {"captured", EncodableValue(static_cast<long>(decoded + 2))},
                        {"decoded", EncodableValue(static_cast<long>(decoded))},
                        {"consumed", EncodableValue(static_cast<long>(decoded))},
                        {"gpuFrames", EncodableValue(0L)},
                        {"encoder", "libx264"},
                        {"adapter", "CPU"},
                        {"fps", 29.94},
                        {"textureP95Ms", 1.234},
                        {"callbackP95Ms", 4.567},
                        {"cpuCores", 0.5}};
}

EncodableMap stoppedStatus(std::int64_t decoded = 60) {
    EncodableMap status = runningStatus(decoded);
    status["running"] = false;
    return status;
}

// The app of `arguments` on a host of its own; every method of
// "remote.local_media" answers as a bridge with a healthy run does.
struct PreviewApp {
    FakeClock clock;
    FakeRunner runner;
    FakeHost host;

    explicit PreviewApp(std::vector<std::string> arguments) : host(std::move(arguments), runner.appMessenger()) {
        answer("start", Reply::ok(EncodableValue(7L)));
        answer("status", Reply::ok(runningStatus(12)));
        answer("stop", Reply::ok(stoppedStatus()));
        answer("close", Reply::ok());
        startApp(host, AppSettings{}, clock);
        settle();
    }

    void answer(const std::string& method, Reply reply) { runner.script(kLocalMediaChannel, method, std::move(reply)); }

    // By name: the screens carry no meta-object of their own.
    LocalPreview* screen() const {
        return static_cast<LocalPreview*>(host.window()->findChild<QWidget*>(QStringLiteral("localPreview")));
    }
    template <class T = QWidget>
    T* find(const char* name) const {
        T* widget = host.window()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    std::string text(const char* name) const { return find<QLabel>(name)->text().toStdString(); }
    std::string state() const { return text("previewState"); }

    void settle() {
        for (int i = 0; i < 5; ++i) testing::drain_events();
    }
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle();
    }
    void wait(Clock::Duration step) {
        clock.advance(step);
        settle();
    }
    void poll() { wait(kPreviewStatusPeriod); }
    void frame(std::int64_t buildStartUs) {
        host.frame(buildStartUs);
        settle();
    }

    // The methods sent on the preview channel, in order.
    std::vector<std::string> methods() const {
        std::vector<std::string> found;
        for (const auto& call : runner.log()) found.push_back(call.method);
        return found;
    }
    std::size_t sent(const std::string& method) const { return runner.callsOf(method).size(); }
    EncodableMap arguments(const std::string& method, std::size_t index = 0) const {
        const auto calls = runner.callsOf(method);
        if (index >= calls.size()) return {};
        const auto* map = calls[index].arguments.get_if<EncodableMap>();
        return map != nullptr ? *map : EncodableMap{};
    }
    void screenshot(const std::string& name) const {
        testing::saveScreenshot(host.window(), "local_preview_test", name);
    }
};

double doubleArgument(const EncodableMap& arguments, const char* key) {
    const EncodableValue* value = arguments.find_value(key);
    EXPECT_TRUE(value != nullptr && value->is<double>()) << key << " is not sent as a double";
    return value != nullptr && value->is<double>() ? value->get<double>() : -1.0;
}

toolkit::FrameTiming timing(std::int64_t buildStart, std::int64_t buildUs, std::int64_t rasterUs) {
    return toolkit::FrameTiming{buildStart, buildStart + buildUs, buildStart + buildUs,
                                buildStart + buildUs + rasterUs};
}

TEST(LocalPreviewTest, TheStateTextFollowsTheRunThroughItsSteps) {
    PreviewApp app({"--local"});
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* state;
        bool errorColour;
    };
    const std::vector<Step> steps = {
        {"ready", [] {}, "시작할 준비가 됐습니다", false},
        {"starting",
         [&] {
             app.answer("start", Reply::hold());
             app.click("previewStart");
         },
         "시작 중", false},
        {"screen preparing",
         [&] {
             app.runner.release("start", Reply::ok(EncodableValue(7L)));
             app.settle();
         },
         "화면 준비 중", false},
        {"still preparing with nothing decoded",
         [&] {
             app.answer("status", Reply::ok(runningStatus(0)));
             app.poll();
         },
         "화면 준비 중", false},
        {"preview running",
         [&] {
             app.answer("status", Reply::ok(runningStatus(3)));
             app.poll();
         },
         "미리보기 실행 중", false},
        {"stopping",
         [&] {
             app.answer("stop", Reply::hold());
             app.click("previewStop");
         },
         "중지 중", false},
        {"stopped",
         [&] {
             app.runner.release("stop", Reply::ok(stoppedStatus()));
             app.settle();
         },
         "중지됨", false},
        {"failed",
         [&] {
             app.answer("start", Reply::fail("local_media", "A local session is already running"));
             app.answer("stop", Reply::ok(stoppedStatus()));
             app.click("previewStart");
         },
         "작동 실패", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(app.state(), step.state);
        const QString style = app.find<QLabel>("previewState")->styleSheet();
        EXPECT_EQ(style.contains(QColor::fromRgba(ZeravTheme::kError).name()), step.errorColour) << style.toStdString();
    }
    EXPECT_EQ(app.find<QPushButton>("previewStart")->text().toStdString(), "다시 시작");
}

TEST(LocalPreviewTest, AFailedStartShowsItsErrorAndStillStopsTheRunner) {
    struct Case {
        const char* what;
        Reply reply;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"error answer", Reply::fail("local_media", "Unsupported preview width"), "Unsupported preview width"},
        {"error without message", Reply::fail("closing"), "closing"},
        {"negative texture", Reply::ok(EncodableValue(-1L)), "미리보기 화면을 등록하지 못했습니다."},
        {"no texture", Reply::ok(), "미리보기 화면을 등록하지 못했습니다."},
        {"not a number", Reply::ok(EncodableValue("7")), "미리보기 화면을 등록하지 못했습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewApp app({"--local"});
        app.answer("start", c.reply);
        app.click("previewStart");
        EXPECT_EQ(app.methods(), (std::vector<std::string>{"start", "stop"}));
        EXPECT_EQ(app.state(), "작동 실패");
        EXPECT_EQ(app.text("previewError"), "미리보기를 실행하지 못했습니다.\n" + c.shown);
        EXPECT_TRUE(app.find<QLabel>("previewError")->isVisible());
        EXPECT_EQ(app.text("previewPlaceholder"), "화면을 표시할 수 없습니다.");
        EXPECT_FALSE(app.screen()->running());
        EXPECT_FALSE(app.screen()->starting());
        EXPECT_EQ(app.clock.activeTimers(), 0u);
        // Nothing polls afterwards.
        app.poll();
        EXPECT_EQ(app.sent("status"), 0u);
        EXPECT_TRUE(app.find<QPushButton>("previewStart")->isEnabled());
    }
}

TEST(LocalPreviewTest, AStatusErrorStopsOnceAndClosesOnlyAnAutomaticRun) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        Reply status;
        std::vector<std::string> after;  // methods after the status that went wrong
        std::optional<std::string> error;
    };
    EncodableMap failed = runningStatus(4);
    failed["error"] = "No frame completed the media pipeline";
    const std::vector<Case> cases = {
        {"manual, error text", {"--local"}, Reply::ok(failed), {"stop"}, "No frame completed the media pipeline"},
        {"automatic, error text",
         {"--auto=software", "--seconds=60"},
         Reply::ok(failed),
         {"stop", "close"},
         "No frame completed the media pipeline"},
        {"manual, failed call", {"--local"}, Reply::fail("local_media", "boom"), {"stop"}, "boom"},
        {"automatic, no reply",
         {"--auto=gpu", "--seconds=60"},
         Reply::ok(),
         {"stop", "close"},
         "미리보기 상태를 받지 못했습니다."},
        {"manual, worker ended", {"--local"}, Reply::ok(stoppedStatus(9)), {"stop"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewApp app(c.arguments);
        if (app.screen()->automatic()) {
            app.frame(1000);
        } else {
            app.click("previewStart");
        }
        ASSERT_TRUE(app.screen()->running());
        app.answer("status", c.status);
        app.poll();
        std::vector<std::string> expected = {"start", "status"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(app.methods(), expected);
        EXPECT_EQ(app.screen()->error(), c.error);
        EXPECT_EQ(app.state(), c.error ? "작동 실패" : "중지됨");
        // No poll and no second stop follow.
        app.poll();
        app.poll();
        EXPECT_EQ(app.methods(), expected);
    }
}

TEST(LocalPreviewTest, TheTimersErrorAndTheCyclesStopShareOneStop) {
    PreviewApp app({"--auto=software", "--seconds=1", "--cycles=2"});
    app.frame(1000);
    ASSERT_TRUE(app.screen()->running());
    EncodableMap failed = runningStatus(4);
    failed["error"] = "Encoder failed";
    app.answer("status", Reply::ok(failed));
    app.answer("stop", Reply::hold());
    app.poll();  // the error begins the stop, held by the runner
    ASSERT_TRUE(app.screen()->stopping());
    app.wait(std::chrono::seconds(1));  // the cycle's second is up: it asks for the same stop
    EXPECT_EQ(app.runner.held("stop"), 1u);
    app.runner.release("stop", Reply::ok(stoppedStatus()));
    app.settle();
    app.wait(std::chrono::seconds(5));
    EXPECT_EQ(app.methods(), (std::vector<std::string>{"start", "status", "stop", "close"}));
    EXPECT_EQ(app.screen()->error(), std::optional<std::string>("Encoder failed"));
}

// A person's click on "미리보기 시작" gives the button the focus; the button
// then turns disabled while the run starts. The page stays where it was, its
// first line in full under the top bar: the focus does not wander down to the
// diagnostics at the end of the page, which scrolled it there.
TEST(LocalPreviewTest, StartingKeepsThePageWhereItWas) {
    PreviewApp app({"--local"});
    QWidget* window = app.host.window();
    window->resize(1280, 640);
    window->show();
    window->activateWindow();
    app.settle();
    auto* body = app.find<QScrollArea>("previewBody");
    ASSERT_EQ(body->verticalScrollBar()->value(), 0);
    auto* start = app.find<QAbstractButton>("previewStart");
    start->setFocus(Qt::MouseFocusReason);
    app.settle();
    app.click("previewStart");
    app.poll();
    app.frame(1000);
    EXPECT_FALSE(start->isEnabled());
    QWidget* focus = QApplication::focusWidget();
    EXPECT_EQ(focus, body) << (focus != nullptr ? focus->objectName().toStdString() : "none");
    EXPECT_EQ(body->verticalScrollBar()->value(), 0);
    app.screenshot("started");
}

TEST(LocalPreviewTest, OnlyFramesBuiltFromTheFirstFrameOnAreCounted) {
    PreviewApp app({"--local"});
    // Before the start nothing is recorded.
    app.host.timings({timing(10, 9000, 9000)});
    app.click("previewStart");
    // Running, but the first frame is not drawn yet.
    app.host.timings({timing(500, 9000, 9000)});
    ASSERT_EQ(app.host.waitingForFrame(), 1u);
    app.frame(1000);
    EXPECT_EQ(app.screen()->firstFrameTime(), std::optional<std::int64_t>(1000));
    app.host.timings({timing(999, 7000, 7000), timing(1000, 1000, 3000), timing(2000, 4000, 1000)});
    EXPECT_EQ(app.screen()->buildTimes(), (std::vector<double>{1.0, 4.0}));
    EXPECT_EQ(app.screen()->rasterTimes(), (std::vector<double>{3.0, 1.0}));
    app.click("previewStop");
    const EncodableMap sent = app.arguments("stop");
    EXPECT_EQ(doubleArgument(sent, "ui_build_p95_ms"), 4.0);
    EXPECT_EQ(doubleArgument(sent, "ui_raster_p95_ms"), 3.0);
    // After the stop nothing more is recorded.
    app.host.timings({timing(5000, 1000, 1000)});
    EXPECT_EQ(app.screen()->buildTimes().size(), 2u);
}

TEST(LocalPreviewTest, ARunWithoutCountedFramesSendsZeroDoubles) {
    PreviewApp app({"--local"});
    app.click("previewStart");
    app.click("previewStop");
    const EncodableMap sent = app.arguments("stop");
    EXPECT_EQ(doubleArgument(sent, "ui_build_p95_ms"), 0.0);
    EXPECT_EQ(doubleArgument(sent, "ui_raster_p95_ms"), 0.0);
}

TEST(LocalPreviewTest, ALateFirstFrameOfAnEarlierRunIsNotTaken) {
    PreviewApp app({"--local"});
    app.click("previewStart");
    app.click("previewStop");
    app.click("previewStart");
    // Both runs' callbacks wait for the same frame; only the current run takes it.
    ASSERT_EQ(app.host.waitingForFrame(), 2u);
    app.frame(5000);
    EXPECT_EQ(app.screen()->firstFrameTime(), std::optional<std::int64_t>(5000));
    app.click("previewStop");
    app.answer("start", Reply::hold());
    app.click("previewStart");
    app.frame(6000);  // no callback of this run waits yet
    EXPECT_EQ(app.screen()->firstFrameTime(), std::nullopt);
}

TEST(LocalPreviewTest, ThePercentileTakesTheCeilingPositionInIntegers) {
    struct Case {
        std::size_t count;
        double expected;  // samples are 1..count, shuffled
    };
    const std::vector<Case> cases = {{1, 1}, {10, 10}, {20, 19}, {21, 20}, {100, 95}, {101, 96}, {2, 2}};
    std::mt19937 shuffle(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<double> samples(c.count);
        std::iota(samples.begin(), samples.end(), 1.0);
        std::shuffle(samples.begin(), samples.end(), shuffle);
        EXPECT_EQ(previewPercentile95(samples), c.expected);
    }
    EXPECT_EQ(previewPercentile95({}), 0.0);
}

TEST(LocalPreviewTest, ARestartEmptiesBothListsAndTheShownStatus) {
    PreviewApp app({"--local"});
    app.click("previewStart");
    app.frame(1000);
    app.host.timings({timing(1000, 2000, 2000), timing(1100, 2000, 2000)});
    app.poll();
    EXPECT_EQ(app.text("previewDecoded"), "복원 12 프레임");
    app.click("previewStop");
    EXPECT_EQ(app.text("previewDecoded"), "복원 60 프레임");
    EXPECT_FALSE(app.screen()->buildTimes().empty());
    app.answer("start", Reply::hold());
    app.click("previewStart");
    EXPECT_TRUE(app.screen()->buildTimes().empty());
    EXPECT_TRUE(app.screen()->rasterTimes().empty());
    EXPECT_TRUE(app.screen()->status().empty());
    EXPECT_EQ(app.text("previewDecoded"), "복원 —");
    EXPECT_EQ(app.text("previewFps"), "처리 —");
}

TEST(LocalPreviewTest, ThreeAutomaticCyclesReportToTheirOwnFilesThenClose) {
    PreviewApp app({"--auto=gpu", "--fixture", "--width=1920", "--fps=60", "--presentation-fps=120", "--interpolate",
                    "--seconds=2", "--cycles=3", "--report=out.json"});
    // Nothing starts before the first frame.
    app.wait(std::chrono::seconds(1));
    EXPECT_TRUE(app.methods().empty());
    app.frame(1000);
    EXPECT_EQ(app.text("previewCycle"), "자동 검증 1 / 3");
    // Each cycle's two seconds count from the first status with decoded frames.
    for (int cycle = 0; cycle < 3; ++cycle) {
        app.poll();
        app.wait(std::chrono::seconds(2));
    }
    std::vector<std::string> sent = app.methods();
    std::erase(sent, "status");
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "stop", "start", "stop", "start", "stop", "close"}));
    EXPECT_GE(app.sent("status"), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const EncodableMap start = app.arguments("start", i);
        EXPECT_EQ(start.at("report").get<std::string>(), "out-cycle-" + std::to_string(i + 1) + ".json");
        EXPECT_EQ(start.at("backend").get<std::string>(), "gpu");
        EXPECT_EQ(start.at("width").get<std::int32_t>(), 1920);
        EXPECT_EQ(start.at("fps").get<std::int32_t>(), 60);
        EXPECT_EQ(start.at("presentationFps").get<std::int32_t>(), 120);
        EXPECT_EQ(start.at("fixture").get<bool>(), true);
        EXPECT_EQ(start.at("interpolate").get<bool>(), true);
        EXPECT_EQ(start.size(), 7u);
    }
    EXPECT_EQ(app.text("previewCycle"), "자동 검증 3 / 3");
    EXPECT_TRUE(app.screen()->closing());
    EXPECT_EQ(app.clock.activeTimers(), 0u);
}

// On a loaded PC the pipeline may run its first frame long after the start:
// the cycle's seconds count from the first status with decoded frames, so
// the stop never comes before the pipeline ran.
TEST(LocalPreviewTest, ACycleCountsItsSecondsFromTheFirstDecodedFrame) {
    PreviewApp app({"--auto=software", "--seconds=2", "--cycles=1"});
    app.answer("status", Reply::ok(runningStatus(0)));
    app.frame(1000);
    ASSERT_TRUE(app.screen()->running());
    for (int i = 0; i < 10; ++i) app.poll();  // five seconds without a decoded frame
    EXPECT_EQ(app.sent("stop"), 0u);
    EXPECT_EQ(app.state(), "화면 준비 중");
    app.answer("status", Reply::ok(runningStatus(1)));
    app.poll();
    app.wait(std::chrono::milliseconds(1999));
    EXPECT_EQ(app.sent("stop"), 0u);
    app.wait(std::chrono::milliseconds(1));
    std::vector<std::string> sent = app.methods();
    std::erase(sent, "status");
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "stop", "close"}));
    EXPECT_EQ(app.screen()->error(), std::nullopt);
}

// A run that never shows a decoded frame still ends: when the runner's
// worker ends, or at the latest after the waiting limit, followed by the
// cycle's seconds, the cycle stops and the program closes.
TEST(LocalPreviewTest, ACycleWithoutDecodedFramesStillEnds) {
    struct Case {
        const char* what;
        Reply status;
        Clock::Duration until;  // from the start to the cycle's end
    };
    const std::vector<Case> cases = {
        {"the worker ends", Reply::ok(stoppedStatus(0)), kPreviewStatusPeriod + std::chrono::seconds(2)},
        {"the limit", Reply::ok(runningStatus(0)), kPreviewFlowLimit + std::chrono::seconds(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PreviewApp app({"--auto=software", "--seconds=2", "--cycles=1"});
        app.answer("status", c.status);
        app.frame(1000);
        ASSERT_TRUE(app.screen()->running());
        Clock::Duration elapsed{0};
        for (; elapsed + kPreviewStatusPeriod < c.until; elapsed += kPreviewStatusPeriod) app.poll();
        app.wait(c.until - elapsed - std::chrono::milliseconds(1));
        EXPECT_FALSE(app.screen()->closing());
        app.wait(std::chrono::milliseconds(1));
        EXPECT_TRUE(app.screen()->closing());
        EXPECT_GE(app.sent("stop"), 1u);
        EXPECT_EQ(app.methods().back(), "close");
    }
}

TEST(LocalPreviewTest, AFailedCloseShowsItsErrorAndMayBeTriedAgain) {
    PreviewApp app({"--auto=software", "--seconds=1"});
    app.answer("close", Reply::fail("closing", "The viewer is closing"));
    app.frame(1000);
    app.poll();  // the first decoded frames: the cycle's second begins
    app.wait(std::chrono::seconds(1));
    std::vector<std::string> sent = app.methods();
    std::erase(sent, "status");
    EXPECT_EQ(sent, (std::vector<std::string>{"start", "stop", "close"}));
    EXPECT_GE(app.sent("status"), 1u);
    EXPECT_FALSE(app.screen()->closing());
    EXPECT_EQ(app.screen()->error(), std::optional<std::string>("The viewer is closing"));
}

TEST(LocalPreviewTest, AStartUpErrorGivesManualModeThatSendsNothing) {
    PreviewApp app({"--auto=bogus", "--cycles=3"});
    app.frame(1000);
    app.wait(std::chrono::seconds(30));
    EXPECT_TRUE(app.methods().empty());
    EXPECT_FALSE(app.screen()->automatic());
    EXPECT_EQ(app.state(), "작동 실패");
    EXPECT_EQ(app.text("previewError"), "미리보기를 실행하지 못했습니다.\n--auto는 gpu 또는 software여야 합니다.");
    EXPECT_TRUE(app.find<QPushButton>("previewStart")->isEnabled());
    EXPECT_FALSE(app.find<QLabel>("previewCycle")->isVisible());
    // The fallback options: the default backend and the bare report name.
    app.click("previewStart");
    const EncodableMap start = app.arguments("start");
    EXPECT_EQ(start.at("backend").get<std::string>(), "gpu");
    EXPECT_EQ(start.at("report").get<std::string>(), "local_ui_report.json");
    EXPECT_EQ(app.screen()->error(), std::nullopt);
}

TEST(LocalPreviewTest, TheControlsFollowTheModeAndChangeWhatStartSends) {
    const std::vector<const char*> controls = {
        "previewStart",      "previewStop",        "previewWidth-1280",       "previewWidth-1920",
        "previewWidth-2560", "previewBackend-gpu", "previewBackend-software", "previewFixture"};
    {
        SCOPED_TRACE("automatic");
        PreviewApp app({"--auto=software", "--seconds=5"});
        for (const char* name : controls) EXPECT_FALSE(app.find(name)->isEnabled()) << name;
        app.frame(1000);
        app.poll();
        for (const char* name : controls) EXPECT_FALSE(app.find(name)->isEnabled()) << name;
        EXPECT_TRUE(app.find<QPushButton>("previewBackend-software")->isChecked());
    }
    SCOPED_TRACE("manual");
    PreviewApp app({"--local", "--width=2560"});
    EXPECT_TRUE(app.find<QPushButton>("previewWidth-2560")->isChecked());
    EXPECT_TRUE(app.find<QPushButton>("previewBackend-gpu")->isChecked());
    EXPECT_FALSE(app.find("previewStop")->isEnabled());
    app.click("previewWidth-1920");
    app.click("previewBackend-software");
    app.click("previewFixture");
    EXPECT_TRUE(app.find<QPushButton>("previewWidth-1920")->isChecked());
    EXPECT_FALSE(app.find<QPushButton>("previewWidth-2560")->isChecked());
    app.click("previewStart");
    const EncodableMap start = app.arguments("start");
    EXPECT_EQ(start.at("width").get<std::int32_t>(), 1920);
    EXPECT_EQ(start.at("backend").get<std::string>(), "software");
    EXPECT_EQ(start.at("fixture").get<bool>(), true);
    // While running only the stop is enabled.
    for (const char* name : controls) {
        EXPECT_EQ(app.find(name)->isEnabled(), std::string(name) == "previewStop") << name;
    }
}

TEST(LocalPreviewTest, TheTestPictureBoxIsTickedInTheThemeAndTheDiagnosticsShowTheirMarker) {
    PreviewApp app({"--local"});
    auto* fixture = app.find<QCheckBox>("previewFixture");
    ASSERT_NE(fixture, nullptr);
    const QRgb accent = QColor(0x83, 0xb9, 0xff).rgb();
    EXPECT_EQ(testing::checkIndicator(fixture, accent).fill, 0);
    app.click("previewFixture");
    ASSERT_TRUE(fixture->isChecked());
    const testing::Indicator ticked = testing::checkIndicator(fixture, accent);
    EXPECT_GE(ticked.fill, 60);
    EXPECT_GE(ticked.mark, 8);

    // The collapsed section shows that it opens, and the marker turns when it does.
    auto* marker = app.host.window()->findChild<QWidget*>(QStringLiteral("previewDiagnosticsMarker"));
    ASSERT_NE(marker, nullptr);
    ASSERT_TRUE(marker->isVisible());
    const QImage closed = testing::rendering(marker);
    EXPECT_GE(testing::countNear(closed, QColor(0xa6, 0xab, 0xb4).rgb(), 40), 10);
    app.screenshot("controls-closed");
    app.click("previewDiagnosticsToggle");
    EXPECT_NE(testing::rendering(marker), closed);
    app.screenshot("controls-open");
}

TEST(LocalPreviewTest, CountersAndDiagnosticsShowADashForAMissingNumber) {
    PreviewApp app({"--local"});
    app.click("previewStart");
    app.poll();
    app.click("previewDiagnosticsToggle");
    EXPECT_TRUE(app.find("previewDiagnostics")->isVisible());
    EXPECT_EQ(app.text("previewDecoded"), "복원 12 프레임");
    EXPECT_EQ(app.text("previewConsumed"), "표시 요청 12 프레임");
    EXPECT_EQ(app.text("previewFps"), "처리 29.9 FPS");
    EXPECT_EQ(app.text("previewDiagnostics"),
              "그래픽 장치: CPU\n인코더: libx264\n캡처 14 · 장치 복원 0\n텍스처 준비 P95 1.23 ms · 표시 콜백 P95 4.57 "
              "ms\nCPU 사용 0.50 코어 · UI raster P95 0.00 ms\n표시 요청과 UI 처리 시간은 모니터의 실제 표시 완료 "
              "시간과 다릅니다.");
    app.answer(
        "status",
        Reply::ok(EncodableMap{
            {"running", true}, {"error", ""}, {"decoded", "many"}, {"fps", EncodableValue()}, {"textureP95Ms", 2.5}}));
    app.frame(1000);
    app.host.timings({timing(1000, 1000, 2500)});
    app.poll();
    EXPECT_EQ(app.text("previewDecoded"), "복원 —");
    EXPECT_EQ(app.text("previewConsumed"), "표시 요청 —");
    EXPECT_EQ(app.text("previewFps"), "처리 —");
    EXPECT_EQ(
        app.text("previewDiagnostics"),
        "그래픽 장치: —\n인코더: —\n캡처 — · 장치 복원 —\n텍스처 준비 P95 2.50 ms · 표시 콜백 P95 —\nCPU 사용 — · "
        "UI raster P95 2.50 ms\n표시 요청과 UI 처리 시간은 모니터의 실제 표시 완료 시간과 다릅니다.");
}

TEST(LocalPreviewTest, DisposalStopsTheTimerAndTheTimingsAndSendsNothing) {
    PreviewApp app({"--auto=software", "--seconds=60"});
    app.frame(1000);
    app.answer("status", Reply::hold());
    app.poll();
    ASSERT_EQ(app.runner.held("status"), 1u);
    ASSERT_EQ(app.host.timingCallbacks(), 1u);
    const std::vector<std::string> before = app.methods();
    delete app.host.window()->findChild<QWidget*>(QStringLiteral("LocalMediaApp"));
    app.runner.release("status", Reply::ok(runningStatus(5)));
    app.settle();
    app.wait(std::chrono::seconds(120));
    EXPECT_EQ(app.methods(), before);
    EXPECT_EQ(app.clock.activeTimers(), 0u);
    EXPECT_EQ(app.host.timingCallbacks(), 0u);
}

TEST(LocalPreviewTest, ScreenshotsOfTheIdleRunningAndFailedScreens) {
    PreviewApp app({"--local"});
    app.screenshot("idle");
    app.answer("start", Reply::ok(EncodableValue(static_cast<long>(app.host.publishTexture(testing::colourBlocks())))));
    app.click("previewStart");
    app.poll();
    ASSERT_TRUE(
        testing::run_until([&] { return app.find<toolkit::TextureView>("previewTexture")->frame_paints() > 0; }));
    app.click("previewDiagnosticsToggle");
    // The picture fills the 16:9 box.
    QWidget* box = app.find("previewBox");
    EXPECT_NEAR(box->width() / static_cast<double>(box->height()), 16.0 / 9.0, 0.01);
    EXPECT_TRUE(app.find("previewTexture")->isVisible());
    app.screenshot("running");
    const QImage shot = app.host.window()->grab().toImage();
    const QPoint centre = box->mapTo(app.host.window(), QPoint(box->width() / 4, box->height() / 4));
    EXPECT_EQ(shot.pixelColor(centre), QColor(255, 0, 0));
    app.answer("status", Reply::fail("local_media", "Encoder failed"));
    app.poll();
    EXPECT_FALSE(app.find("previewTexture")->isVisible());
    app.screenshot("failed");
}

}  // namespace
}  // namespace app
