// test-labels: audio
// The sound section of the settings screen on the app run in-process against
// a FakeRunner whose "audioDevices" lists the outputs of test-env's
// PulseAudio (null sinks "speakers" and "headphones").
#include "app/settings/audio_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>

#include "app/stores/device_library.hpp"
#include "app/session/lan_controller.hpp"
#include "app/testing/pixel_checks.hpp"
#include "app/testing/settings_fixture.hpp"
#include "app/ui/zerav_theme.hpp"
#include "remote/audio/audio_endpoint.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::SettingsApp;

constexpr const char* kTest = "audio_section_test";
constexpr const char* kLan = "remote.lan_media";

// "audioDevices" as the runner answers it.
void answerWithRealOutputs(FakeRunner& runner) {
    runner.handle(kLan, "audioDevices", [](const toolkit::EncodableValue&, toolkit::MethodResult result) {
        toolkit::EncodableList devices;
        for (const auto& endpoint : remote::audio::list_audio_outputs()) {
            devices.emplace_back(
                toolkit::EncodableMap{{"id", endpoint.id}, {"name", endpoint.name}, {"default", endpoint.is_default}});
        }
        result.success(toolkit::EncodableValue(std::move(devices)));
    });
}

std::vector<std::string> items(const QComboBox* box) {
    std::vector<std::string> texts;
    for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i).toStdString());
    return texts;
}

TEST(AudioSettingsTest, RealOutputsAreOfferedAndAChoiceIsSavedWithTheSettings) {
    SettingsApp app;
    answerWithRealOutputs(app.runner());
    app.openSettings();
    app.section("audio");
    for (const char* key : {kAudioCaptureKey, kAudioPlaybackKey}) {
        SCOPED_TRACE(key);
        auto* box = app.find<QComboBox>(QString::fromLatin1(key) + "-");
        ASSERT_NE(box, nullptr);
        const auto texts = items(box);
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[0], "시스템 기본 출력 장치");
        EXPECT_NE(std::find(texts.begin() + 1, texts.end(), "Speakers"), texts.end());
        EXPECT_NE(std::find(texts.begin() + 1, texts.end(), "Headphones"), texts.end());
        EXPECT_TRUE(box->isEnabled());
    }
    app.screenshot(kTest, "devices");

    app.choose(QStringLiteral("audioPlaybackEndpoint-"), QStringLiteral("headphones"));
    EXPECT_EQ(app.settings()->edited().at(kAudioPlaybackKey), "headphones");
    EXPECT_EQ(app.settings()->edited().at(kAudioCaptureKey), "");
    auto* chosen = app.find<QComboBox>(QStringLiteral("audioPlaybackEndpoint-headphones"));
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->currentText().toStdString(), "Headphones");
    EXPECT_TRUE(app.shown("saveBar"));

    // The save runs held: both drop-downs wait.
    app.runner().script(kLan, "configure", FakeRunner::Reply::hold());
    app.runner().clearLog();
    app.click("saveSettings");
    ASSERT_EQ(app.runner().held("configure"), 1u);
    EXPECT_FALSE(chosen->isEnabled());
    EXPECT_FALSE(app.find<QComboBox>(QStringLiteral("audioCaptureEndpoint-"))->isEnabled());
    const auto calls = app.runner().callsOf("configure");
    ASSERT_EQ(calls.size(), 1u);
    const auto& arguments = calls[0].arguments.get<toolkit::EncodableMap>();
    EXPECT_EQ(arguments.find_value(kAudioPlaybackKey)->get<std::string>(), "headphones");
    app.runner().release("configure");
    app.settle();
    EXPECT_TRUE(chosen->isEnabled());
    EXPECT_EQ(app.libraryFile().at("settings").at(kAudioPlaybackKey), "headphones");
}

Task<void> storeSettings(LanController& controller, Json settings) {
    Task<bool> saving = controller.saveSettings(std::move(settings));
    co_await std::move(saving);
}

// The open list keeps its rows while the page refreshes with each status
// poll: the row under the pointer stays highlighted and the current row
// marked, as in every other drop-down of the settings.
TEST(AudioSettingsTest, TheOpenListKeepsItsRowsThroughThePolls) {
    SettingsApp app;
    answerWithRealOutputs(app.runner());
    app.openSettings();
    app.section("audio");
    app.choose(QStringLiteral("audioPlaybackEndpoint-"), QStringLiteral("headphones"));
    auto* box = app.find<QComboBox>(QStringLiteral("audioPlaybackEndpoint-headphones"));
    ASSERT_NE(box, nullptr);
    int rebuilt = 0;
    QObject::connect(box->model(), &QAbstractItemModel::rowsRemoved, box, [&rebuilt] { ++rebuilt; });
    QObject::connect(box->model(), &QAbstractItemModel::modelReset, box, [&rebuilt] { ++rebuilt; });
    box->showPopup();
    app.settle();
    QAbstractItemView* list = box->view();
    ASSERT_TRUE(list->isVisible());
    const int current = box->currentIndex();
    EXPECT_EQ(list->currentIndex().row(), current);
    for (int poll = 0; poll < 3; ++poll) {
        app.poll();
        app.settle();
    }
    EXPECT_EQ(rebuilt, 0);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->currentIndex().row(), current);
    app.screenshot(kTest, "list-open");
    box->hidePopup();

    // The list read again keeps the choice.
    app.click("audioDevicesRefresh");
    app.settle();
    EXPECT_EQ(box->currentText().toStdString(), "Headphones");
}

// The open list tells the current device from the one under the pointer:
// both rows are grey, and the current one carries a tick in the accent
// colour.
TEST(AudioSettingsTest, TheOpenListMarksTheCurrentDeviceApartFromTheHoveredOne) {
    SettingsApp app;
    answerWithRealOutputs(app.runner());
    app.openSettings();
    app.section("audio");
    app.choose(QStringLiteral("audioPlaybackEndpoint-"), QStringLiteral("headphones"));
    auto* box = app.find<QComboBox>(QStringLiteral("audioPlaybackEndpoint-headphones"));
    ASSERT_NE(box, nullptr);
    ASSERT_GE(box->count(), 2);
    box->showPopup();
    app.settle();
    QAbstractItemView* view = box->view();
    ASSERT_TRUE(view->isVisible());
    const int current = box->currentIndex();
    const int hovered = current == 0 ? 1 : 0;
    const QRect hoveredRow = view->visualRect(view->model()->index(hovered, box->modelColumn()));
    view->setCurrentIndex(view->model()->index(hovered, box->modelColumn()));
    QMouseEvent move(QEvent::MouseMove, QPointF(hoveredRow.center()),
                     view->viewport()->mapToGlobal(QPointF(hoveredRow.center())), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
    app.settle();
    const QImage drawn = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect currentRow = view->visualRect(view->model()->index(current, box->modelColumn()));
    const QRgb accent = QColor::fromRgba(ZeravTheme::kPrimary).rgb();
    EXPECT_GE(testing::countNear(drawn, accent, 40, currentRow), 8);
    EXPECT_EQ(testing::countNear(drawn, accent, 40, hoveredRow), 0);
    app.screenshot(kTest, "list-current-and-hovered");
    box->hidePopup();
}

TEST(AudioSettingsTest, TheCardTitleIsInTheAccentColourLikeEveryCardTitle) {
    SettingsApp app;
    answerWithRealOutputs(app.runner());
    app.openSettings();
    app.section("audio");
    QLabel* title = nullptr;
    for (auto* label : app.settings()->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("이 PC의 오디오") && label->isVisible()) title = label;
    }
    ASSERT_NE(title, nullptr);
    const QImage drawn = testing::rendering(title);
    // Accent-coloured letters, not the plain text colour.
    const int accent = testing::countNear(drawn, QColor(0x83, 0xb9, 0xff).rgb(), 24);
    EXPECT_GE(accent, 20);
    EXPECT_LT(testing::countNear(drawn, QColor(0xf2, 0xf2, 0xf2).rgb(), 24) * 10, accent);
    app.screenshot(kTest, "card-title");
}

TEST(AudioSettingsTest, TheDropDownsKeepTheirOutlineWithTheArrowInside) {
    SettingsApp app;
    answerWithRealOutputs(app.runner());
    app.openSettings();
    app.section("audio");
    auto* box = app.find<QComboBox>(QString::fromLatin1(kAudioCaptureKey) + "-");
    ASSERT_NE(box, nullptr);
    const QImage drawn = testing::rendering(box);
    drawn.save(QString::fromStdString((testing::artifactFolder(kTest) / "drop-down-box.png").string()));
    const QRgb outline = QColor(0x39, 0x39, 0x39).rgb();
    const int w = drawn.width(), h = drawn.height();
    // The 1-pixel outline runs unbroken along all four sides (the rounded
    // corners aside), also past the drop-down's button.
    for (int x = 6; x < w - 6; ++x) {
        EXPECT_LE(testing::colourDistance(drawn.pixel(x, 0), outline), 16) << "top " << x;
        EXPECT_LE(testing::colourDistance(drawn.pixel(x, h - 1), outline), 16) << "bottom " << x;
    }
    for (int y = 6; y < h - 6; ++y) {
        EXPECT_LE(testing::colourDistance(drawn.pixel(0, y), outline), 16) << "left " << y;
        EXPECT_LE(testing::colourDistance(drawn.pixel(w - 1, y), outline), 16) << "right " << y;
    }
    // Just inside it the field's own flat fill, with no bevelled button
    // edge or shadow of a native drop-down box.
    const QRgb fill = QColor(0x19, 0x19, 0x19).rgb();
    for (int inset : {1, 2}) {
        for (int x = 6; x < w - 6; ++x) {
            EXPECT_LE(testing::colourDistance(drawn.pixel(x, inset), fill), 2) << "top " << inset << " " << x;
            EXPECT_LE(testing::colourDistance(drawn.pixel(x, h - 1 - inset), fill), 2)
                << "bottom " << inset << " " << x;
        }
        for (int y = 6; y < h - 6; ++y) {
            EXPECT_LE(testing::colourDistance(drawn.pixel(w - 1 - inset, y), fill), 2) << "right " << inset << " " << y;
        }
    }
    // Inside it, at the right, the arrow in the icon colour.
    const QRect arrow(w - 40, 2, 38, h - 4);
    EXPECT_GE(testing::countNear(drawn, QColor(0xa6, 0xab, 0xb4).rgb(), 40, arrow), 6);
    app.screenshot(kTest, "drop-down");
}

TEST(AudioSettingsTest, AVanishedDeviceStaysSelectedAndTheListCallDisablesTheChoice) {
    SettingsApp app;
    Json stored = app.controller().library().settings();
    stored[kAudioCaptureKey] = "gone-sink";
    TaskScope scope;
    scope.start(storeSettings(app.controller(), stored));
    app.settle();
    ASSERT_EQ(app.controller().library().settings().at(kAudioCaptureKey), "gone-sink");

    app.runner().script(kLan, "audioDevices", FakeRunner::Reply::hold());
    app.openSettings();
    app.section("audio");
    auto* capture = app.find<QComboBox>(QStringLiteral("audioCaptureEndpoint-gone-sink"));
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(capture->isEnabled());
    EXPECT_FALSE(app.find<QComboBox>(QStringLiteral("audioPlaybackEndpoint-"))->isEnabled());
    EXPECT_FALSE(app.enabled("audioDevicesRefresh"));
    EXPECT_EQ(app.find<QAbstractButton>(QStringLiteral("audioDevicesRefresh"))->text().toStdString(), "확인 중…");
    app.screenshot(kTest, "loading");
    ASSERT_TRUE(app.runner().release("audioDevices", FakeRunner::Reply::ok(toolkit::EncodableList{})));
    app.settle();
    EXPECT_TRUE(capture->isEnabled());
    EXPECT_EQ(items(capture), (std::vector<std::string>{"시스템 기본 출력 장치", "선택한 장치 · 현재 사용할 수 없음"}));
    EXPECT_EQ(capture->currentText().toStdString(), "선택한 장치 · 현재 사용할 수 없음");
    EXPECT_EQ(items(app.find<QComboBox>(QStringLiteral("audioPlaybackEndpoint-"))),
              std::vector<std::string>{"시스템 기본 출력 장치"});

    // The real list still lacks it: it stays selected and unsaved nothing.
    answerWithRealOutputs(app.runner());
    app.click("audioDevicesRefresh");
    EXPECT_EQ(capture->currentText().toStdString(), "선택한 장치 · 현재 사용할 수 없음");
    EXPECT_GE(capture->count(), 4);
    EXPECT_FALSE(app.settings()->dirty());
    app.screenshot(kTest, "unavailable");

    // A refused list shows the runner's text and keeps the choice usable.
    app.runner().script(kLan, "audioDevices", FakeRunner::Reply::fail("lan_media", "Audio endpoint error: 111"));
    app.click("audioDevicesRefresh");
    EXPECT_EQ(app.text("audioError"), "Audio endpoint error: 111");
    EXPECT_TRUE(capture->isEnabled());
}

}  // namespace
}  // namespace app
