// test-labels: unit
// The administrator-control section of the settings screen on the app run
// in-process against a FakeRunner that answers the input-service calls.
#include "app/settings/admin_control_section.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/testing/settings_fixture.hpp"
#include "app/ui/widget_kit.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::SettingsApp;

constexpr const char* kTest = "admin_control_section_test";
constexpr const char* kLan = "remote.lan_media";

// The app with the settings tab on "관리자 제어"; "inputServiceStatus"
// answers `status` (held when empty).
struct AdminApp : SettingsApp {
    explicit AdminApp(std::optional<int> status) {
        runner().script(
            kLan, "inputServiceStatus",
            status ? FakeRunner::Reply::ok(toolkit::EncodableValue(std::int32_t{*status})) : FakeRunner::Reply::hold());
        openSettings();
        section("administrator");
    }
};

TEST(AdminControlSettingsTest, StatusDecidesTitleButtonsAndCodeLine) {
    struct Case {
        std::optional<int> status;
        const char* title;
        const char* statusText;
        const char* codeLine;  // empty: none shown
        const char* registerText;
        bool removeEnabled;
    };
    const Case cases[] = {
        {0, "관리자 제어가 등록되었습니다", "사용 가능 · PC 시작 시 자동 준비", "", "구성요소 다시 설치", true},
        {1062, "관리자 제어 사전 등록", "이 계정에서 사용 준비되지 않음", "구성요소 상태 코드: 1062",
         "관리자 제어 등록", false},
        {5, "관리자 제어 사전 등록", "이 계정에서 사용 준비되지 않음", "구성요소 상태 코드: 5", "관리자 제어 등록",
         false},
        {2, "관리자 제어 사전 등록", "이 계정에서 사용 준비되지 않음", "", "관리자 제어 등록", false},
        {1060, "관리자 제어 사전 등록", "이 계정에서 사용 준비되지 않음", "", "관리자 제어 등록", false},
        {std::nullopt, "관리자 제어 사전 등록", "상태 확인 중", "", "관리자 제어 등록", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? std::to_string(*c.status) : std::string("none"));
        AdminApp app(c.status);
        EXPECT_EQ(app.text("adminTitle"), c.title);
        EXPECT_EQ(app.text("adminStatus"), c.statusText);
        EXPECT_EQ(app.shown("adminStatusCode"), *c.codeLine != '\0');
        if (*c.codeLine != '\0') {
            EXPECT_EQ(app.text("adminStatusCode"), c.codeLine);
        }
        auto* registerButton = app.find<QAbstractButton>(QStringLiteral("adminRegister"));
        ASSERT_NE(registerButton, nullptr);
        EXPECT_EQ(registerButton->text().toStdString(), c.registerText);
        EXPECT_TRUE(app.enabled("adminRegister"));
        EXPECT_EQ(app.enabled("adminRemove"), c.removeEnabled);
        EXPECT_TRUE(app.enabled("adminRefresh"));
        EXPECT_FALSE(app.shown("adminActiveWarning"));
        EXPECT_FALSE(app.shown("adminError"));
        if (c.status == 0) app.screenshot(kTest, "registered");
        if (c.status == 1062) app.screenshot(kTest, "stopped");
    }
}

TEST(AdminControlSettingsTest, ActiveSessionDisablesConfigureButRefreshStays) {
    AdminApp app(0);
    app.status()["phase"] = "active";
    app.poll();
    EXPECT_TRUE(app.shown("adminActiveWarning"));
    EXPECT_EQ(app.text("adminActiveWarning"), "등록·제거 전 현재 원격 연결을 종료해 주세요.");
    EXPECT_FALSE(app.enabled("adminRegister"));
    EXPECT_FALSE(app.enabled("adminRemove"));
    EXPECT_TRUE(app.enabled("adminRefresh"));
    app.screenshot(kTest, "active");

    // The phase is followed back.
    app.status()["phase"] = "idle";
    app.poll();
    EXPECT_FALSE(app.shown("adminActiveWarning"));
    EXPECT_TRUE(app.enabled("adminRemove"));
}

TEST(AdminControlSettingsTest, ConfigureSendsRemoveAndNeverRefreshesByItself) {
    AdminApp app(0);
    app.runner().script(kLan, "inputServiceConfigure", FakeRunner::Reply::hold());
    app.runner().clearLog();
    app.click("adminRemove");
    // Busy while the call runs.
    EXPECT_FALSE(app.enabled("adminRegister"));
    EXPECT_FALSE(app.enabled("adminRemove"));
    EXPECT_FALSE(app.enabled("adminRefresh"));
    ASSERT_TRUE(app.runner().release("inputServiceConfigure"));
    app.settle();
    const auto calls = app.runner().callsOf("inputServiceConfigure");
    ASSERT_EQ(calls.size(), 1u);
    const auto* arguments = calls[0].arguments.get_if<toolkit::EncodableMap>();
    ASSERT_NE(arguments, nullptr);
    EXPECT_EQ(*arguments, (toolkit::EncodableMap{{"remove", true}}));
    EXPECT_EQ(app.text("snackBarText"), kAdminConfigureStartedText);
    app.screenshot(kTest, "configured");
    EXPECT_TRUE(app.enabled("adminRemove"));
    // The setup runs outside the app: no status call until asked.
    app.poll(3);
    EXPECT_TRUE(app.runner().callsOf("inputServiceStatus").empty());

    // Install / reinstall sends remove false; a refusal shows the runner's
    // text and gives the buttons back.
    app.runner().script(
        kLan, "inputServiceConfigure",
        FakeRunner::Reply::fail("lan_media", "연결을 종료한 뒤 관리자 제어를 등록하거나 제거해 주세요."));
    app.click("adminRegister");
    const auto second = app.runner().callsOf("inputServiceConfigure");
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(*second[1].arguments.get_if<toolkit::EncodableMap>(), (toolkit::EncodableMap{{"remove", false}}));
    EXPECT_TRUE(app.shown("adminError"));
    EXPECT_EQ(app.text("adminError"), "연결을 종료한 뒤 관리자 제어를 등록하거나 제거해 주세요.");
    EXPECT_TRUE(app.enabled("adminRegister"));
    EXPECT_TRUE(app.enabled("adminRemove"));
    app.screenshot(kTest, "refused");

    // Refresh reads the new status; a refused status call shows its code.
    app.runner().script(kLan, "inputServiceStatus", FakeRunner::Reply::ok(toolkit::EncodableValue(std::int32_t{1060})));
    app.click("adminRefresh");
    EXPECT_EQ(app.text("adminStatus"), "이 계정에서 사용 준비되지 않음");
    EXPECT_FALSE(app.shown("adminError"));
    EXPECT_FALSE(app.enabled("adminRemove"));
    app.runner().script(kLan, "inputServiceStatus", FakeRunner::Reply::fail("input_service"));
    app.click("adminRefresh");
    EXPECT_EQ(app.text("adminError"), "input_service");
}

}  // namespace
}  // namespace app
