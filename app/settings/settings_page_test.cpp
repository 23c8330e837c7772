// test-labels: unit
// The settings screen on the app run in-process against a FakeRunner, with
// the real device library, profiles and access stores in a temporary profile
// folder.
#include "app/settings/settings_page.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QImage>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStackedWidget>

#include "app/ui/design_components.hpp"
#include "app/stores/device_library.hpp"
#include "app/home/home_page.hpp"
#include "app/testing/settings_fixture.hpp"
#include "app/ui/widget_kit.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::SettingsApp;

constexpr const char* kTest = "settings_page_test";

Task<void> runCommand(LanController& controller, std::string method) {
    Task<bool> commanding = controller.command(std::move(method));
    co_await std::move(commanding);
}

// The visible heading's title and description of the current section.
std::vector<std::string> headingTexts(const SettingsPage* page) {
    std::vector<std::string> texts;
    auto* stack = page->findChild<QStackedWidget*>(QStringLiteral("settingsSections"));
    auto* heading = stack->currentWidget()->findChild<QWidget*>(QStringLiteral("sectionHeading"));
    for (auto* label : heading->findChildren<QLabel*>()) {
        QString text = label->text();
        text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
        if (!text.isEmpty()) texts.push_back(text.toStdString());
    }
    return texts;
}

TEST(SettingsPageTest, MenuShowsTheTenSectionsAndNarrowWindowsUseTheDropDown) {
    SettingsApp app;
    app.openSettings();
    ASSERT_NE(app.settings(), nullptr);
    EXPECT_TRUE(app.shown("settingsSideMenu"));
    EXPECT_FALSE(app.shown("settingsNarrowMenu"));
    std::set<std::string> groupsShown;
    for (const SectionInfo& info : settingsSections()) {
        SCOPED_TRACE(info.name);
        const QString row = QStringLiteral("settings-") + QString::fromLatin1(info.name);
        EXPECT_EQ(app.find<QAbstractButton>(row)->text().toStdString(), info.title);
        // The group label stands above the first section of its group only.
        const bool first = groupsShown.insert(info.group).second;
        EXPECT_EQ(app.text((std::string("settingsGroup-") + info.name).c_str()), first ? info.group : "<none>");
        app.section(info.name);
        EXPECT_EQ(app.settings()->current(), info.section);
        EXPECT_EQ(headingTexts(app.settings()), (std::vector<std::string>{info.title, info.description}));
        app.screenshot(kTest, std::string("wide-") + info.name);
    }

    // Narrower than 760: the drop-down, whose items join group and title.
    app.resizeTo(759);
    EXPECT_FALSE(app.shown("settingsSideMenu"));
    EXPECT_TRUE(app.shown("settingsNarrowMenu"));
    auto* list = app.find<QComboBox>("settingsMenu");
    ASSERT_EQ(list->count(), 10);
    EXPECT_EQ(list->itemText(2).toStdString(), "보안 / 무인 접속");
    EXPECT_EQ(list->itemText(9).toStdString(), "개인 설정 / 기기 목록");
    app.choose("settingsMenu", QStringLiteral("clipboard"));
    EXPECT_EQ(app.settings()->current(), Section::clipboard);
    EXPECT_EQ(headingTexts(app.settings())[0], "클립보드");
    app.resizeTo(700);
    for (const SectionInfo& info : settingsSections()) {
        app.choose("settingsMenu", QString::fromLatin1(info.name));
        app.screenshot(kTest, std::string("narrow-") + info.name);
    }
    // And back at 760 the side menu returns.
    app.resizeTo(760);
    EXPECT_TRUE(app.shown("settingsSideMenu"));
    EXPECT_FALSE(app.shown("settingsNarrowMenu"));
}

TEST(SettingsPageTest, SwitchBackHidesTheBarAndTheInterpolationTargetFollowsTheCopy) {
    SettingsApp app;
    app.openSettings();
    app.section("display");
    EXPECT_FALSE(app.shown("saveBar"));
    auto* fullscreen = app.find<SwitchRow>("setting-startFullscreen");
    fullscreen->control()->click();
    app.settle();
    EXPECT_TRUE(app.shown("saveBar"));
    EXPECT_EQ(app.text("saveText"), kUnsavedSettingsText);
    fullscreen->control()->click();
    app.settle();
    EXPECT_FALSE(app.shown("saveBar"));

    EXPECT_FALSE(app.enabled("presentationFps"));
    app.find<SwitchRow>("setting-frameInterpolation")->control()->click();
    app.settle();
    EXPECT_TRUE(app.enabled("presentationFps"));
    app.choose("presentationFps", 144);
    EXPECT_EQ(app.settings()->edited().at("presentationFps"), 144);
    app.choose("videoQuality-1280", 2560);
    EXPECT_NE(app.find<QComboBox>("videoQuality-2560"), nullptr);
    EXPECT_EQ(app.find<QComboBox>("videoQuality-1280"), nullptr);
}

// The general section says which protection holds the stored secrets, in
// the runner's words, once the runner has said it.
TEST(SettingsPageTest, GeneralSectionShowsTheProtectionOfStoredSecrets) {
    SettingsApp app;
    app.openSettings();
    EXPECT_FALSE(app.shown("protectionCard"));
    for (const std::string text :
         {"저장된 비밀은 로그인 키링에 보관된 사용자 키로 보호됩니다.",
          "저장된 비밀을 열 수 없습니다. 사용자 키는 로그인 키링에 있는데 세션 버스가 없습니다."}) {
        app.status()[contract::lan::key::kUserProtectionText] = text;
        app.poll();
        EXPECT_TRUE(app.shown("protectionCard"));
        EXPECT_EQ(app.text("userProtectionText"), text);
    }
}

TEST(SettingsPageTest, NumbersCompareByValue) {
    Json stored = defaultSettings();
    Json copy = stored;
    copy["width"] = static_cast<std::int32_t>(1280);
    stored["width"] = static_cast<std::int64_t>(1280);
    copy["fps"] = static_cast<std::uint64_t>(30);
    EXPECT_TRUE(sameSettings(stored, copy));
    copy["fps"] = 60;
    EXPECT_FALSE(sameSettings(stored, copy));
    copy["fps"] = 30;
    copy.erase("autoInput");
    EXPECT_FALSE(sameSettings(stored, copy));
    copy["autoInput"] = 1;  // a number is no boolean
    EXPECT_FALSE(sameSettings(stored, copy));
}

TEST(SettingsPageTest, SaveSendsAllNineteenSettingsAndStoresThem) {
    SettingsApp app;
    app.openSettings();
    app.section("display");
    app.choose("videoQuality-1280", 1920);
    app.choose("defaultFps", 60);
    app.find<SwitchRow>("setting-adaptiveQuality")->control()->click();
    app.section("clipboard");
    app.find<SwitchRow>("setting-receiveClipboard")->control()->click();
    app.settle();
    app.runner().clearLog();
    app.click("saveSettings");

    const auto calls = app.runner().callsOf("configure");
    ASSERT_EQ(calls.size(), 1u);
    const auto& sent = calls[0].arguments.get<toolkit::EncodableMap>();
    EXPECT_EQ(sent.size(), 19u);
    for (const auto& [key, value] : defaultSettings().items()) EXPECT_NE(sent.find_value(key), nullptr) << key;
    for (const char* key : {"width", "fps", "presentationFps"})
        EXPECT_TRUE(sent.find_value(key)->is<std::int32_t>()) << key;
    EXPECT_EQ(sent.find_value("width")->get<std::int32_t>(), 1920);
    EXPECT_EQ(sent.find_value("fps")->get<std::int32_t>(), 60);
    EXPECT_TRUE(sent.find_value("adaptiveQuality")->get<bool>());
    EXPECT_FALSE(sent.find_value("receiveClipboard")->get<bool>());

    const Json file = app.libraryFile().at("settings");
    EXPECT_EQ(file.at("width"), 1920);
    EXPECT_EQ(file.at("fps"), 60);
    EXPECT_EQ(file.at("adaptiveQuality"), true);
    EXPECT_EQ(file.at("receiveClipboard"), false);
    EXPECT_FALSE(app.shown("saveBar"));
    EXPECT_EQ(app.text("snackBarText"), kSettingsSavedText);
    app.screenshot(kTest, "saved");
    app.clock().advance(kSnackBarDuration - Clock::Duration(1));
    app.settle();
    EXPECT_TRUE(app.shown("snackBarText"));
    app.clock().advance(Clock::Duration(1));
    app.settle();
    EXPECT_FALSE(app.shown("snackBarText"));
}

TEST(SettingsPageTest, RefusedOrOverlappingSavesKeepTheCopyAndRevertRestores) {
    SettingsApp app;
    app.openSettings();
    app.section("connection");
    app.find<SwitchRow>("setting-defaultControl")->control()->click();
    app.settle();

    // The runner refuses: its text in the bar, the copy kept.
    app.runner().script("remote.lan_media", "configure",
                        FakeRunner::Reply::fail("lan_media", "화질 설정을 지원하지 않습니다."));
    app.click("saveSettings");
    EXPECT_TRUE(app.shown("saveBar"));
    EXPECT_EQ(app.text("saveText"), "화질 설정을 지원하지 않습니다.");
    EXPECT_EQ(app.settings()->edited().at("defaultControl"), false);
    EXPECT_EQ(app.controller().library().settings().at("defaultControl"), true);
    app.screenshot(kTest, "refused");

    // Another command runs: an empty error, the bar stays.
    app.runner().script("remote.lan_media", "configure", FakeRunner::Reply::ok());
    app.runner().script("remote.lan_media", "stop", FakeRunner::Reply::hold());
    TaskScope scope;
    scope.start(runCommand(app.controller(), "stop"));
    app.settle();
    app.runner().clearLog();
    app.click("saveSettings");
    EXPECT_TRUE(app.shown("saveBar"));
    EXPECT_EQ(app.text("saveText"), "");
    EXPECT_EQ(app.runner().callsOf("configure").size(), 0u);
    EXPECT_EQ(app.runner().held("stop"), 1u);
    app.runner().release("stop");
    app.settle();

    app.click("revertSettings");
    EXPECT_FALSE(app.shown("saveBar"));
    EXPECT_EQ(app.settings()->edited().at("defaultControl"), true);
    EXPECT_TRUE(app.find<SwitchRow>("setting-defaultControl")->control()->isChecked());
}

TEST(SettingsPageTest, EveryInputIsDisabledWhileSaving) {
    SettingsApp app;
    app.openSettings();
    for (const SectionInfo& info : settingsSections()) app.section(info.name);
    app.section("display");
    app.find<SwitchRow>("setting-frameInterpolation")->control()->click();
    app.settle();
    app.runner().script("remote.lan_media", "configure", FakeRunner::Reply::hold());
    app.click("saveSettings");
    ASSERT_EQ(app.runner().held("configure"), 1u);
    EXPECT_EQ(app.find<QAbstractButton>("saveSettings")->text().toStdString(), "저장 중");
    std::size_t inputs = 0;
    for (QWidget* widget : app.settings()->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(widget) == nullptr && qobject_cast<QComboBox*>(widget) == nullptr &&
            qobject_cast<QLineEdit*>(widget) == nullptr)
            continue;
        ++inputs;
        EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
    }
    EXPECT_GT(inputs, 40u);
    app.screenshot(kTest, "saving");
    app.runner().release("configure");
    app.settle();
    EXPECT_TRUE(app.enabled("saveSettings") || !app.shown("saveBar"));
    EXPECT_TRUE(app.enabled("setting-autoInput"));
    EXPECT_TRUE(app.enabled("accessPassword"));
    EXPECT_TRUE(app.enabled("settings-access"));
}

TEST(SettingsPageTest, EditsSurviveSectionSwitchesAndClosingTheTab) {
    SettingsApp app;
    app.openSettings();
    SettingsPage* page = app.settings();
    app.section("access");
    app.type("accessPassword", QStringLiteral("secret-pass"));
    app.section("display");
    app.section("access");
    EXPECT_EQ(app.fieldText("accessPassword").toStdString(), "secret-pass");

    app.find<SwitchRow>("setting-autoInput")->control()->click();
    app.settle();
    app.click("closeSettingsTab");
    EXPECT_FALSE(app.shown("settingsTab"));
    EXPECT_FALSE(page->isVisible());
    EXPECT_TRUE(app.shown("homeContent"));
    app.openSettings();
    EXPECT_EQ(app.settings(), page);
    EXPECT_TRUE(app.shown("saveBar"));
    EXPECT_EQ(page->edited().at("autoInput"), false);
    EXPECT_EQ(app.fieldText("accessPassword").toStdString(), "secret-pass");

    // "새 연결" only deselects the tab.
    app.click("newConnectionTab");
    EXPECT_TRUE(app.shown("settingsTab"));
    EXPECT_FALSE(page->isVisible());
    app.click("settingsTabButton");
    EXPECT_TRUE(page->isVisible());
}

// A drop-down's open list is the theme's dark surface up to its edges, with
// no light band above or below the items.
TEST(SettingsPageTest, ADropDownListIsDarkToItsEdges) {
    SettingsApp app;
    app.openSettings();
    app.section("display");
    auto* box = app.find<QComboBox>(QStringLiteral("videoQuality-1280"));
    ASSERT_NE(box, nullptr);
    box->showPopup();
    app.settle();
    QWidget* popup = box->view()->window();
    ASSERT_TRUE(popup->isVisible());
    const QImage image = popup->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect items = QRect(box->view()->mapTo(popup, QPoint()), box->view()->size());
    int light = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (!items.contains(x, y) && qGray(image.pixel(x, y)) > 0x80) ++light;
        }
    }
    EXPECT_EQ(light, 0) << "popup " << image.width() << "x" << image.height() << ", items at " << items.y() << " "
                        << items.height();
    box->hidePopup();
}

// A drop-down's rows are as tall as a menu's, with room before the text, and
// the row under the pointer is marked (every drop-down of the settings).
TEST(SettingsPageTest, ADropDownListHasRoomyRowsThatMarkTheHoveredOne) {
    SettingsApp app;
    app.openSettings();
    const std::pair<const char*, const char*> boxes[] = {
        {"display", "videoQuality-1280"}, {"access", "accessProfile"}, {"access", "trustDeviceChoice"}};
    for (const auto& [section, name] : boxes) {
        SCOPED_TRACE(name);
        app.section(section);
        auto* box = app.find<QComboBox>(QString::fromLatin1(name));
        ASSERT_NE(box, nullptr);
        if (box->count() < 2) {
            box->addItem(QStringLiteral("하나"));
            box->addItem(QStringLiteral("둘"));
        }
        box->showPopup();
        app.settle();
        QAbstractItemView* view = box->view();
        ASSERT_TRUE(view->isVisible());
        const QRect first = view->visualRect(view->model()->index(0, box->modelColumn()));
        EXPECT_GE(first.height(), 32);
        // Hovered, the second row's background differs from the plain first's.
        const QRect second = view->visualRect(view->model()->index(1, box->modelColumn()));
        view->setCurrentIndex(view->model()->index(1, box->modelColumn()));
        QMouseEvent move(QEvent::MouseMove, QPointF(second.center()),
                         view->viewport()->mapToGlobal(QPointF(second.center())), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
        app.settle();
        const QImage image = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRgb plain = image.pixel(first.right() - 2, first.center().y());
        const QRgb marked = image.pixel(second.right() - 2, second.center().y());
        EXPECT_GE(std::abs(qGray(marked) - qGray(plain)), 12) << std::hex << plain << " " << marked;
        box->hidePopup();
        app.settle();
    }
}

}  // namespace
}  // namespace app
