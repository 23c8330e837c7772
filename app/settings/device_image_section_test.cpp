// test-labels: unit
// The device-image card of the settings screen on the app run in-process
// against a FakeRunner that stores the image with the real image code in the
// test's profile folder.
#include "app/settings/device_image_section.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <QColor>
#include <QImage>

#include "app/testing/settings_fixture.hpp"
#include "remote/identity/device_image.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::SettingsApp;

constexpr const char* kTest = "device_image_section_test";

struct ImageApp : SettingsApp {
    ImageApp() {
        openSettings();
        section("devices");
    }
    DeviceImageSettings* editor() const { return settings()->deviceImage(); }
    // The file dialog answers `path` (null: cancelled).
    void dialogAnswers(const toolkit::EncodableValue& path) {
        runner().script("zerav.desktop", "chooseDeviceImage", FakeRunner::Reply::ok(path));
    }
    std::string picture(const char* name, int width, int height) const {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor(0x20, 0x80, 0xE0));
        const std::string path = (profile() / name).string();
        EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG"));
        return path;
    }
};

TEST(DeviceImageSettingsTest, AChosenPictureIsStoredAndPreviewed) {
    ImageApp app;
    ASSERT_NE(app.editor(), nullptr);
    EXPECT_FALSE(app.editor()->busy());
    EXPECT_FALSE(app.editor()->custom());

    app.dialogAnswers(toolkit::EncodableValue(app.picture("chosen.png", 640, 400)));
    app.click("chooseDeviceImage");
    EXPECT_FALSE(app.shown("deviceImageError")) << app.text("deviceImageError");
    EXPECT_TRUE(std::filesystem::exists(remote::identity::device_image_path(app.profile())));
    EXPECT_EQ(app.text("deviceImageSource"), "사용자 지정 이미지");
    const QImage& preview = app.editor()->preview();
    ASSERT_FALSE(preview.isNull());
    EXPECT_EQ(preview.size(), QSize(160, 100));
    const QColor centre = preview.pixelColor(80, 50);
    EXPECT_NEAR(centre.red(), 0x20, 2);
    EXPECT_NEAR(centre.green(), 0x80, 2);
    EXPECT_NEAR(centre.blue(), 0xE0, 2);
    EXPECT_TRUE(app.enabled("resetDeviceImage"));
    app.screenshot(kTest, "custom");

    // A cancelled dialog calls nothing and changes nothing.
    app.dialogAnswers(toolkit::EncodableValue());
    app.runner().clearLog();
    app.click("chooseDeviceImage");
    EXPECT_TRUE(app.runner().callsOf("setDeviceImage").empty());
    EXPECT_EQ(app.runner().callsOf("chooseDeviceImage").size(), 1u);
    EXPECT_FALSE(app.shown("deviceImageError"));
    EXPECT_EQ(app.text("deviceImageSource"), "사용자 지정 이미지");
    EXPECT_FALSE(app.editor()->preview().isNull());

    // A picture the runner cannot decode: its text, the stored image kept.
    const std::string corrupt = (app.profile() / "corrupt.png").string();
    std::ofstream(corrupt) << "not a picture at all";
    app.dialogAnswers(toolkit::EncodableValue(corrupt));
    app.click("chooseDeviceImage");
    ASSERT_TRUE(app.shown("deviceImageError"));
    EXPECT_FALSE(app.text("deviceImageError").empty());
    EXPECT_TRUE(app.enabled("resetDeviceImage"));
    EXPECT_TRUE(std::filesystem::exists(remote::identity::device_image_path(app.profile())));
    app.screenshot(kTest, "corrupt");

    // Back to the wallpaper: the file goes; without a readable wallpaper the
    // runner's text shows.
    app.click("resetDeviceImage");
    EXPECT_FALSE(std::filesystem::exists(remote::identity::device_image_path(app.profile())));
    if (app.shown("deviceImageError")) {
        EXPECT_FALSE(app.text("deviceImageError").empty());
        EXPECT_TRUE(app.enabled("resetDeviceImage"));
    } else {
        EXPECT_EQ(app.text("deviceImageSource"), "바탕화면 배경 사용");
        EXPECT_FALSE(app.editor()->custom());
    }
    app.screenshot(kTest, "cleared");
}

TEST(DeviceImageSettingsTest, AHeldChangeDisablesBothButtonsAndARefusalEnablesReset) {
    ImageApp app;
    app.runner().script("remote.lan_media", "clearDeviceImage", FakeRunner::Reply::hold());
    app.dialogAnswers(toolkit::EncodableValue(app.picture("chosen.png", 200, 200)));
    app.click("chooseDeviceImage");
    app.click("resetDeviceImage");
    ASSERT_EQ(app.runner().held("clearDeviceImage"), 1u);
    EXPECT_FALSE(app.enabled("chooseDeviceImage"));
    EXPECT_FALSE(app.enabled("resetDeviceImage"));
    EXPECT_TRUE(app.shown("deviceImageProgress"));
    app.screenshot(kTest, "busy");
    app.runner().release("clearDeviceImage",
                         FakeRunner::Reply::fail("lan_media", "Device image requires initialization"));
    app.settle();
    EXPECT_EQ(app.text("deviceImageError"), "Device image requires initialization");
    EXPECT_TRUE(app.enabled("chooseDeviceImage"));
    EXPECT_TRUE(app.enabled("resetDeviceImage"));
    EXPECT_FALSE(app.shown("deviceImageProgress"));
}

}  // namespace
}  // namespace app
