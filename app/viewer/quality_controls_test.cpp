// test-labels: unit
// The viewer toolbar's quality group and sound controls on the FakeRunner:
// which frame-rate chips may be chosen and how they are labelled, the target
// step ("configure" before any "setQuality"), the change step, the monitor
// chips, the panel's lines and marks, and the sound button and volume drag
// with the peer's volume stored in the real library file.
#include "app/viewer/quality_controls.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>

#include "app/viewer/audio_controls.hpp"
#include "app/viewer/frame_rate_policy.hpp"
#include "app/testing/viewer_fixture.hpp"
#include "app/viewer/viewer_toolbar_menu.hpp"
#include "app/ui/widget_kit.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::ViewerSession;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr char kIdentity[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kRates[] = {30, 60, 90, 120, 144};

Json libraryFile(const std::filesystem::path& profile) {
    std::ifstream in(profile / std::string(kDeviceLibraryFileName));
    std::stringstream text;
    text << in.rdbuf();
    return parseJson(text.str());
}

// An active viewer whose host offers quality changes, with the quality
// panel open.
struct QualitySession : ViewerSession {
    explicit QualitySession(const Json& settings = Json::object(), const Json& devices = Json::object())
        : ViewerSession(withoutArming(settings), devices) {
        status()["qualityAvailable"] = true;
        status()["videoPreset"] = 720;
        status()["videoFps"] = 60;
        status()["sourceMaxFps"] = 60;
        activate();
        quality()->menu()->open();
        settle();
    }
    static Json withoutArming(Json settings) {
        settings["autoInput"] = false;
        return settings;
    }
    QualityControls* quality() { return viewer()->quality(); }
    Chip* chip(const QString& name) {
        Chip* found = find<Chip>(name);
        if (found == nullptr) throw std::runtime_error("no chip " + name.toStdString());
        return found;
    }
    QLabel* label(const char* name) { return find<QLabel>(QString::fromLatin1(name)); }
    // The call names on "remote.lan_media" other than the poll.
    std::vector<std::string> commands() {
        std::vector<std::string> found;
        for (const auto& call : runner().log()) {
            if (call.method != "status" && call.method != "viewport" && call.method != "cursor")
                found.push_back(call.method);
        }
        return found;
    }
};

TEST(QualityControlsTest, FrameRateChipsFollowTheDisplayTheSourceAndInterpolation) {
    struct Case {
        const char* name;
        int displayHz;
        int sourceMax;
        bool interpolation;
        std::vector<bool> enabled;  // 30, 60, 90, 120, 144
        std::vector<const char*> labels;
    };
    const Case cases[] = {
        {"display 59", 59, 144, true, {true, true, false, false, false}, {"30", "60", "90", "120", "144"}},
        {"display unknown", 0, 144, false, {true, true, true, true, true}, {"30", "60", "90", "120", "144"}},
        {"source 60, interpolation off",
         0,
         60,
         false,
         {true, true, false, false, false},
         {"30", "60", "90 · 보간", "120 · 보간", "144 · 보간"}},
        {"source 60, interpolation on",
         0,
         60,
         true,
         {true, true, true, true, true},
         {"30", "60", "90 · 보간", "120 · 보간", "144 · 보간"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QualitySession app(Json{{"frameInterpolation", c.interpolation}, {"presentationFps", 120}});
        app.status()["displayHz"] = c.displayHz;
        app.status()["sourceMaxFps"] = c.sourceMax;
        app.poll();
        for (std::size_t i = 0; i < std::size(kRates); ++i) {
            SCOPED_TRACE(kRates[i]);
            Chip* chip = app.chip(QStringLiteral("fps-%1").arg(kRates[i]));
            EXPECT_EQ(chip->isEnabled(), c.enabled[i]);
            EXPECT_EQ(chip->text(), QString::fromUtf8(c.labels[i]));
            // The target: the stored presentation rate with interpolation,
            // else the video's rate.
            EXPECT_EQ(chip->isChecked(), kRates[i] == (c.interpolation ? 120 : 60));
        }
        EXPECT_EQ(app.find<QToolButton>("viewerQuality")->text(),
                  QString::fromUtf8(c.interpolation ? "720p · 120 FPS" : "720p · 60 FPS"));
    }
}

TEST(QualityControlsTest, TheTargetStepStoresTheTargetBeforeAskingForTheSourceRate) {
    struct Case {
        const char* name;
        int videoFps;
        int chosen;
        bool refuse;
        std::vector<std::string> sent;
        int askedFps;  // 0: no "setQuality"
    };
    const Case cases[] = {
        {"144 over a 60 source already at 60", 60, 144, false, {"configure"}, 0},
        {"120 with the video at 30", 30, 120, false, {"configure", "setQuality"}, 60},
        {"a refused configure", 30, 120, true, {"configure"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QualitySession app(Json{{"frameInterpolation", true}});
        app.status()["videoFps"] = c.videoFps;
        app.poll();
        if (c.refuse) app.runner().script("remote.lan_media", "configure", FakeRunner::Reply::fail("lan_media", "no"));
        app.runner().clearLog();
        app.chip(QStringLiteral("fps-%1").arg(c.chosen))->click();
        app.settle();
        EXPECT_EQ(app.commands(), c.sent);
        const auto configured = app.argumentsOf("configure");
        ASSERT_EQ(configured.size(), 1u);
        EXPECT_EQ(integerOr(configured[0], "presentationFps", 0), c.chosen);
        const Json stored = libraryFile(app.profile());
        EXPECT_EQ(stored.at("settings").at("presentationFps").get<int>(), c.refuse ? 60 : c.chosen);
        const auto asked = app.argumentsOf("setQuality");
        if (c.askedFps == 0) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(field(asked[0], "fps")->is<std::int32_t>());
        EXPECT_EQ(integerOr(asked[0], "fps", 0), c.askedFps);
        EXPECT_EQ(integerOr(asked[0], "preset", 0), 720);
        EXPECT_EQ(textOr(asked[0], "requestId"), "request-1");
    }
}

TEST(QualityControlsTest, ResolutionChipsAskOnlyForAChange) {
    QualitySession app;
    app.runner().clearLog();
    app.chip("resolution-720")->click();
    app.settle();
    EXPECT_TRUE(app.commands().empty());
    EXPECT_TRUE(app.chip("resolution-720")->isChecked());
    app.chip("resolution-1440")->click();
    app.settle();
    const auto asked = app.argumentsOf("setQuality");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(integerOr(asked[0], "preset", 0), 1440);
    EXPECT_EQ(integerOr(asked[0], "fps", 0), 60);
    // Selected only once the status says so.
    EXPECT_FALSE(app.chip("resolution-1440")->isChecked());
}

TEST(QualityControlsTest, WhileAChangeIsPendingEveryChipIsDisabled) {
    QualitySession app;
    app.status()["monitorsAvailable"] = true;
    app.status()["monitors"] = EncodableList{EncodableMap{{"id", 0}, {"width", 1920}, {"height", 1080}, {"fps", 60}}};
    app.poll();
    EXPECT_FALSE(app.label("qualityPendingLine")->isVisible());
    EXPECT_TRUE(app.chip("fps-30")->isEnabled());
    app.status()["qualityPending"] = true;
    app.poll();
    for (const char* name : {"monitor-0", "resolution-720", "resolution-1080", "resolution-1440", "fps-30", "fps-60",
                             "fps-90", "fps-120", "fps-144"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(app.chip(QString::fromLatin1(name))->isEnabled());
    }
    EXPECT_TRUE(app.label("qualityPendingLine")->isVisible());
    EXPECT_EQ(app.label("qualityPendingLine")->text(), QStringLiteral("화질 변경 중…"));
    EXPECT_TRUE(app.find<QWidget>("qualityPendingRing")->isVisible());
}

TEST(QualityControlsTest, MonitorChipsSendSetMonitorWithTheRequestId) {
    QualitySession app;
    app.status()["monitorsAvailable"] = true;
    app.status()["selectedMonitor"] = 0;
    app.status()["monitors"] = EncodableList{EncodableMap{{"id", 0}, {"width", 2560}, {"height", 1440}, {"fps", 144}},
                                             EncodableMap{{"id", 1}, {"width", 1920}, {"height", 1080}, {"fps", 60}}};
    app.poll();
    Chip* second = app.chip("monitor-1");
    EXPECT_EQ(second->text(), QStringLiteral("모니터 2"));
    EXPECT_EQ(second->toolTip(), QStringLiteral("1920 × 1080 · 60 FPS"));
    EXPECT_TRUE(app.chip("monitor-0")->isChecked());
    app.runner().clearLog();
    app.chip("monitor-0")->click();
    app.settle();
    EXPECT_TRUE(app.argumentsOf("setMonitor").empty());
    second->click();
    app.settle();
    const auto sent = app.argumentsOf("setMonitor");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(textOr(sent[0], "requestId"), "request-1");
    ASSERT_NE(field(sent[0], "monitor"), nullptr);
    EXPECT_TRUE(field(sent[0], "monitor")->is<std::int32_t>());
    EXPECT_EQ(integerOr(sent[0], "monitor", -1), 1);
    // Without "monitorsAvailable" the section goes.
    app.status()["monitorsAvailable"] = false;
    app.poll();
    EXPECT_FALSE(app.chip("monitor-0")->isVisible());
}

// The monitor chips show whole; their box scrolls only when the chips need
// more than its 128-pixel limit.
TEST(QualityControlsTest, MonitorChipsShowWholeAndScrollOnlyPastTheLimit) {
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& m) { warnings.push_back(m.toStdString()); });
    struct Case {
        int monitors;
        bool scrolls;
    };
    for (const Case c : {Case{1, false}, Case{4, false}, Case{16, true}}) {
        SCOPED_TRACE(c.monitors);
        QualitySession app;
        app.status()["monitorsAvailable"] = true;
        app.status()["selectedMonitor"] = 0;
        EncodableList monitors;
        for (int id = 0; id < c.monitors; ++id)
            monitors.emplace_back(EncodableMap{{"id", id}, {"width", 1920}, {"height", 1080}, {"fps", 60}});
        app.status()["monitors"] = std::move(monitors);
        app.poll();
        auto* box = app.find<QScrollArea>(QStringLiteral("monitorChips"));
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->isVisible());
        QWidget* content = box->widget();
        ASSERT_NE(content, nullptr);
        const int needed = content->heightForWidth(box->viewport()->width());
        EXPECT_EQ(box->verticalScrollBar()->isVisible(), c.scrolls)
            << "box " << box->height() << ", chips " << needed << ", chip " << app.chip("monitor-0")->height();
        if (c.scrolls) {
            EXPECT_EQ(box->height(), QualityControls::kMonitorHeight);
            EXPECT_GT(needed, QualityControls::kMonitorHeight);
        } else {
            EXPECT_EQ(box->viewport()->height(), needed);
        }
        // Every chip of the first row lies whole inside the box.
        Chip* first = app.chip("monitor-0");
        const QRect shown = QRect(first->mapTo(box->viewport(), QPoint(0, 0)), first->size());
        EXPECT_TRUE(box->viewport()->rect().contains(shown))
            << shown.y() << "+" << shown.height() << " in " << box->viewport()->height();
        EXPECT_GE(first->height(), first->sizeHint().height());
        app.screenshot("quality_controls_test", "monitor_chips_" + std::to_string(c.monitors));
    }
    qInstallMessageHandler(previous);
    for (const std::string& warning : warnings) EXPECT_EQ(warning.find("monitorChips"), std::string::npos) << warning;
}

TEST(QualityControlsTest, PanelLinesSwitchAndMarks) {
    QualitySession app;
    struct Line {
        const char* name;
        std::function<void(EncodableMap&)> set;
        const char* label;
        const char* expected;  // nullptr: hidden
    };
    const Line lines[] = {
        {"relay path", [](EncodableMap& s) { s["selectedIcePath"] = "relay/udp"; }, "relayNote", "암호화 릴레이 연결"},
        {"direct path", [](EncodableMap& s) { s["selectedIcePath"] = "host/udp"; }, "relayNote", nullptr},
        {"display known", [](EncodableMap& s) { s["displayHz"] = 144; }, "qualityRateLine",
         "원본 최대 60 FPS · 내 화면 144 Hz"},
        {"display unknown", [](EncodableMap& s) { s["displayHz"] = 0; }, "qualityRateLine",
         "원본 최대 60 FPS · 내 화면 주사율 알 수 없음"},
        {"quality not available", [](EncodableMap& s) { s["qualityAvailable"] = false; }, "qualityRateLine",
         "양쪽 앱을 최신 버전으로 업데이트해 주세요."},
        {"adaptive limit",
         [](EncodableMap& s) {
             s["adaptiveAvailable"] = true;
             s["adaptiveEnabled"] = true;
             s["adaptiveFps"] = 45;
             s["adaptiveBitrate"] = 12'340'000;
         },
         "adaptiveLine", "전송 상한 45 FPS · 12.3 Mbps"},
        {"adaptive off", [](EncodableMap& s) { s["adaptiveEnabled"] = false; }, "adaptiveLine", nullptr},
        {"adaptive error", [](EncodableMap& s) { s["adaptiveError"] = "대역폭 측정 실패"; }, "adaptiveError",
         "대역폭 측정 실패"},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.name);
        line.set(app.status());
        app.poll();
        QLabel* label = app.label(line.label);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->isVisible(), line.expected != nullptr);
        if (line.expected != nullptr) {
            EXPECT_EQ(label->text(), QString::fromUtf8(line.expected));
        }
    }
    // The adaptive switch stores the setting through "configure".
    auto* adaptive = app.find<QAbstractButton>("adaptiveQuality");
    ASSERT_TRUE(adaptive->isVisible());
    EXPECT_FALSE(adaptive->isChecked());
    app.runner().clearLog();
    adaptive->click();
    app.settle();
    ASSERT_EQ(app.argumentsOf("configure").size(), 1u);
    EXPECT_TRUE(boolOr(app.argumentsOf("configure")[0], "adaptiveQuality", false));
    EXPECT_TRUE(libraryFile(app.profile()).at("settings").at("adaptiveQuality").get<bool>());
    EXPECT_TRUE(adaptive->isChecked());
    app.status()["adaptiveAvailable"] = false;
    app.poll();
    EXPECT_FALSE(adaptive->isVisible());

    // The marks beside the button.
    EXPECT_FALSE(app.label("interpolationErrorMark")->isVisible());
    EXPECT_FALSE(app.label("qualityErrorMark")->isVisible());
    app.status()["interpolationError"] = "보간 장치를 열 수 없습니다";
    app.status()["qualityError"] = "Video quality cannot change in this session state";
    app.poll();
    EXPECT_TRUE(app.label("interpolationErrorMark")->isVisible());
    EXPECT_EQ(app.label("interpolationErrorMark")->toolTip(),
              QStringLiteral("보간을 중단하고 원본 영상을 표시합니다. 보간 장치를 열 수 없습니다"));
    EXPECT_TRUE(app.label("qualityErrorMark")->isVisible());
    EXPECT_EQ(app.label("qualityErrorMark")->toolTip(),
              QStringLiteral("지금은 화질을 바꿀 수 없습니다. 화면이 나온 뒤 다시 시도해 주세요."));

    // Everything at once, for the picture.
    app.status()["qualityAvailable"] = true;
    app.status()["qualityError"] = "";
    app.status()["displayHz"] = 144;
    app.status()["selectedIcePath"] = "relay/udp";
    app.status()["adaptiveAvailable"] = true;
    app.status()["adaptiveEnabled"] = true;
    app.status()["monitorsAvailable"] = true;
    app.status()["monitors"] = EncodableList{EncodableMap{{"id", 0}, {"width", 2560}, {"height", 1440}, {"fps", 144}},
                                             EncodableMap{{"id", 1}, {"width", 1920}, {"height", 1080}, {"fps", 60}}};
    app.poll();
    app.screenshot("quality_controls_test", "quality_panel");
}

TEST(QualityControlsTest, SourceRateForTarget) {
    struct Case {
        int target;
        int source;
        int expected;
    };
    for (const Case& c : {Case{100, 144, 90}, Case{144, 60, 60}, Case{20, 60, 30}}) {
        EXPECT_EQ(sourceRateForTarget(c.target, c.source), c.expected) << c.target << " " << c.source;
    }
}

// An active viewer with sound offered, the sound panel open.
// The peer's stored volume is 80, which the controller restores when the
// request starts.
struct SoundSession : QualitySession {
    explicit SoundSession(bool granted = true)
        : QualitySession(Json::object(),
                         Json{{kIdentity, Json{{"alias", ""}, {"favorite", false}, {"audioVolume", 80}}}}) {
        status()["peerIdentity"] = kIdentity;
        status()["audioAvailable"] = true;
        status()["audioGranted"] = granted;
        status()["audioVolume"] = 80;
        poll();
        quality()->menu()->close();
        audio()->menu()->open();
        settle();
    }
    AudioControls* audio() { return quality()->audio(); }
};

TEST(QualityControlsTest, TheSoundIconAndTooltipFollowTheStatus) {
    struct Case {
        const char* name;
        bool granted;
        bool muted;
        int volume;
        const char* error;
        bool crossed;
        const char* tooltip;
        const char* value;  // the panel's volume line
    };
    const Case cases[] = {
        {"playing", true, false, 80, "", false, "원격 사운드 음소거", "80%"},
        {"muted", true, true, 80, "", true, "원격 사운드 켜기", "음소거"},
        {"volume 0", true, false, 0, "", true, "원격 사운드 음소거", "0%"},
        {"not granted", false, false, 80, "", true, "상대 PC가 사운드 공유를 허용하지 않았습니다.", "80%"},
        {"error", true, false, 80, "재생 장치 없음", false, "사운드 오류: 재생 장치 없음 · 음소거 후 다시 켜서 재시도",
         "80%"},
    };
    SoundSession app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status()["audioGranted"] = c.granted;
        app.status()["audioMuted"] = c.muted;
        app.status()["audioVolume"] = c.volume;
        app.status()["audioError"] = c.error;
        app.poll();
        QToolButton* button = app.find<QToolButton>("viewerSound");
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->property("crossedOut").toBool(), c.crossed);
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(c.tooltip));
        EXPECT_EQ(button->isEnabled(), c.granted);
        EXPECT_EQ(app.find<QSlider>("viewerVolume")->isEnabled(), c.granted);
        EXPECT_EQ(app.find<QLabel>("soundNotGranted")->isVisible(), !c.granted);
        EXPECT_EQ(app.find<QLabel>("viewerVolumeValue")->text(), QString::fromUtf8(c.value));
    }
    // Without "audioAvailable" there is no sound button.
    app.status()["audioAvailable"] = false;
    app.poll();
    EXPECT_EQ(app.audio(), nullptr);
}

TEST(QualityControlsTest, TheSoundButtonMutesAndUnmutes) {
    SoundSession app;
    for (const bool muted : {false, true}) {
        SCOPED_TRACE(muted ? "muted" : "playing");
        app.status()["audioMuted"] = muted;
        app.poll();
        app.runner().clearLog();
        app.find<QToolButton>("viewerSound")->click();
        app.settle();
        const auto sent = app.argumentsOf("audioEnabled");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(boolOr(sent[0], "enabled", !muted), muted);
    }
}

TEST(QualityControlsTest, AVolumeDragSendsOnceAtTheReleaseAndStoresThePeersVolume) {
    SoundSession app;
    app.screenshot("quality_controls_test", "sound_panel");
    QSlider* slider = app.find<QSlider>("viewerVolume");
    ASSERT_EQ(slider->value(), 80);
    EXPECT_EQ(slider->accessibleDescription(), QStringLiteral("원격 사운드 80%"));
    app.runner().clearLog();
    slider->setSliderDown(true);
    for (const int value : {70, 55, 37}) {
        slider->setValue(value);
        app.poll();
    }
    EXPECT_TRUE(app.argumentsOf("audioVolume").empty());
    // While dragging the dragged value shows, not the status's.
    EXPECT_EQ(app.find<QLabel>("viewerVolumeValue")->text(), QStringLiteral("37%"));
    EXPECT_EQ(slider->accessibleDescription(), QStringLiteral("원격 사운드 37%"));
    slider->setSliderDown(false);
    app.settle();
    const auto sent = app.argumentsOf("audioVolume");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_NE(field(sent[0], "percent"), nullptr);
    EXPECT_TRUE(field(sent[0], "percent")->is<std::int32_t>());
    EXPECT_EQ(integerOr(sent[0], "percent", -1), 37);
    EXPECT_EQ(textOr(sent[0], "requestId"), "request-1");
    EXPECT_EQ(libraryFile(app.profile()).at("devices").at(kIdentity).at("audioVolume").get<int>(), 37);
    EXPECT_FALSE(app.audio()->draggedVolume().has_value());
    // The status's volume shows again.
    app.status()["audioVolume"] = 37;
    app.poll();
    EXPECT_EQ(app.find<QLabel>("viewerVolumeValue")->text(), QStringLiteral("37%"));
}

TEST(QualityControlsTest, ANewRequestGivesFreshSoundControls) {
    SoundSession app;
    AudioControls* first = app.audio();
    first->slider()->setSliderDown(true);
    first->slider()->setValue(20);
    ASSERT_TRUE(first->draggedVolume().has_value());
    app.poll();
    EXPECT_EQ(app.audio(), first);
    app.status()["requestId"] = "request-2";
    app.poll();
    ASSERT_NE(app.audio(), nullptr);
    EXPECT_NE(app.audio(), first);
    EXPECT_FALSE(app.audio()->draggedVolume().has_value());
    EXPECT_EQ(app.audio()->slider()->value(), 80);
    // Only the controller's restore of the stored volume went out.
    for (const auto& sent : app.argumentsOf("audioVolume")) EXPECT_EQ(integerOr(sent, "percent", -1), 80);
}

}  // namespace
}  // namespace app
