// test-labels: unit
// The unattended-access editor in the settings screen, against a FakeRunner
// whose access methods work on a real AccessPolicy and real RecentDevices in
// the test's profile folder.
#include "app/settings/access_section.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "app/home/device_tile.hpp"
#include "app/stores/device_library.hpp"
#include "app/session/lan_controller.hpp"
#include "app/stores/permission_profiles.hpp"
#include "app/testing/settings_fixture.hpp"
#include "remote/identity/device_code.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::runTask;
using testing::SettingsApp;
using testing::testKey;
namespace identity = remote::identity;

constexpr const char* kTest = "access_section_test";

Task<void> createProfile(PermissionProfiles& profiles, std::string name, std::shared_ptr<std::string> id) {
    Task<PermissionProfile> making = profiles.create(std::move(name));
    *id = (co_await std::move(making)).id;
}

struct AccessApp : SettingsApp {
    using SettingsApp::SettingsApp;

    AccessSection* dialog() const { return settings()->accessDialog(); }
    void open() {
        openSettings();
        section("access");
    }
    std::size_t loads() { return runner().callsOf("accessSettings").size(); }
    std::vector<std::string> deviceItems() const {
        std::vector<std::string> items;
        auto* box = find<QComboBox>(QStringLiteral("trustDeviceChoice"));
        for (int i = 0; i < box->count(); ++i) items.push_back(box->itemText(i).toStdString());
        return items;
    }
    bool fieldsEmpty() const {
        return fieldText("accessPassword").isEmpty() && fieldText("accessPasswordConfirm").isEmpty();
    }
    void typePassword(const QString& password, const QString& confirmation) {
        type("accessPassword", password);
        type("accessPasswordConfirm", confirmation);
    }
    // Where a widget's top edge stands in the editor.
    int top(const char* name) const {
        auto* widget = find<QWidget>(QString::fromUtf8(name));
        return widget != nullptr ? widget->mapTo(dialog(), QPoint()).y() : -1;
    }
    // The error stands by what failed: under the password's buttons, above
    // the devices' section, or under the devices.
    void expectErrorByPassword(bool byPassword) const {
        const int error = top("accessDialogError");
        if (byPassword) {
            EXPECT_GT(error, top("setAccessPassword"));
            EXPECT_LT(error, top("trustDeviceChoice"));
        } else {
            EXPECT_GT(error, top("trustDevice"));
        }
    }
};

TEST(AccessDialogTest, ALoadFailureIsShownAndLeavesTheSettingsActionsDisabled) {
    // "initialize" fails: the runner has no access policy.
    AccessApp app([](SettingsApp& app) {
        app.runner().script("remote.lan_media", "initialize", FakeRunner::Reply::fail("lan_media", "Bind failed"));
    });
    ASSERT_EQ(app.runner().accessPolicy(), nullptr);
    app.open();
    EXPECT_EQ(app.text("accessDialogError"), "Access settings require initialization");
    EXPECT_FALSE(app.dialog()->busy());
    EXPECT_FALSE(app.enabled("setAccessPassword"));
    EXPECT_FALSE(app.enabled("trustDevice"));
    EXPECT_TRUE(app.enabled("accessProfile"));
    EXPECT_TRUE(app.enabled("accessPassword"));
    EXPECT_TRUE(app.enabled("trustDeviceChoice"));
    app.screenshot(kTest, "load-failure");
}

TEST(AccessDialogTest, PasswordRulesCountCodePointsAndKeepRefusedEntries) {
    struct Case {
        const char* name;
        QString password;
        QString confirmation;
        bool accepted;
    };
    const QString astral =
        QString::fromUcs4(U"\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605\U0001F606\U0001F607");
    const std::vector<Case> cases = {
        {"seven code points", QStringLiteral("abcdefg"), QStringLiteral("abcdefg"), false},
        {"two different entries", QStringLiteral("abcdefgh"), QStringLiteral("abcdefgX"), false},
        {"seven astral code points (14 units)", astral.left(14), astral.left(14), false},
        {"eight astral code points", astral, astral, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessApp app;
        app.open();
        app.runner().clearLog();
        app.typePassword(c.password, c.confirmation);
        app.click("setAccessPassword");
        if (c.accepted) {
            const auto sent = app.runner().callsOf("setAccessPassword");
            ASSERT_EQ(sent.size(), 1u);
            const auto& arguments = sent[0].arguments.get<toolkit::EncodableMap>();
            EXPECT_EQ(arguments.find_value("password")->get<std::string>(), c.password.toStdString());
            EXPECT_EQ(arguments.find_value("profile")->get<std::string>(), "basic");
            EXPECT_TRUE(app.fieldsEmpty());
            EXPECT_EQ(app.text("passwordState"), "기기 비밀번호 설정됨");
            EXPECT_EQ(app.find<QAbstractButton>("setAccessPassword")->text().toStdString(), "비밀번호 변경");
            EXPECT_TRUE(app.shown("clearAccessPassword"));
            EXPECT_TRUE(app.runner().accessPolicy()->settings().password_enabled);
        } else {
            EXPECT_TRUE(app.runner().callsOf("setAccessPassword").empty());
            EXPECT_EQ(app.text("accessDialogError"), kPasswordRuleText);
            app.expectErrorByPassword(true);
            EXPECT_EQ(app.fieldText("accessPassword"), c.password);
            EXPECT_EQ(app.fieldText("accessPasswordConfirm"), c.confirmation);
            // Leaving the page, for another section or out of the settings,
            // and coming back: the message has gone with it.
            app.section("profiles");
            app.section("access");
            EXPECT_FALSE(app.shown("accessDialogError"));
            app.typePassword(c.password, c.confirmation);
            app.click("setAccessPassword");
            EXPECT_TRUE(app.shown("accessDialogError"));
            app.click("newConnectionTab");
            app.click("settingsTabButton");
            EXPECT_EQ(app.settings()->current(), Section::access);
            EXPECT_FALSE(app.shown("accessDialogError"));
        }
    }
}

TEST(AccessDialogTest, EveryCommandEmptiesBothFieldsAndReadsThePolicyAgain) {
    AccessApp app;
    const identity::PublicKey met = testKey(7);
    const std::string metCode = identity::device_code(met);
    app.runner().meetDevice(met, 1'700'000'000);
    // A device the runner never met, listed by the status all the same.
    const std::string strangerCode = identity::device_code(testKey(8));
    auto list = app.status()["recentDevices"].get<toolkit::EncodableList>();
    list.emplace_back(testing::recentDevice(strangerCode, "987654321", 1'600'000'000));
    app.status()["recentDevices"] = list;
    app.poll();
    app.open();
    EXPECT_FALSE(app.enabled("trustDevice"));  // no device selected yet

    // The password with the "full" profile, accepted.
    app.choose("accessProfile", QStringLiteral("full"));
    std::size_t loads = app.loads();
    app.typePassword(QStringLiteral("long enough"), QStringLiteral("long enough"));
    app.click("setAccessPassword");
    EXPECT_TRUE(app.fieldsEmpty());
    EXPECT_EQ(app.loads(), loads + 1);
    EXPECT_EQ(app.runner().accessPolicy()->settings().password_profile, "full");

    // Refused by the runner (a control character): its text, fields empty,
    // no new read.
    loads = app.loads();
    app.typePassword(QStringLiteral("tab\there ok"), QStringLiteral("tab\there ok"));
    app.click("setAccessPassword");
    EXPECT_TRUE(app.fieldsEmpty());
    EXPECT_EQ(app.text("accessDialogError"), "비밀번호는 제어 문자 없이 8자 이상이어야 합니다.");
    app.expectErrorByPassword(true);
    EXPECT_EQ(app.loads(), loads);

    // Trusting a device never met: the runner's text.
    app.typePassword(QStringLiteral("typed"), QStringLiteral("typed"));
    app.choose("trustDeviceChoice", QString::fromStdString(strangerCode));
    app.click("trustDevice");
    EXPECT_TRUE(app.fieldsEmpty());
    EXPECT_EQ(app.text("accessDialogError"), "먼저 실제로 연결했던 기기만 항상 허용할 수 있습니다.");
    app.expectErrorByPassword(false);
    EXPECT_TRUE(app.runner().accessPolicy()->settings().trusted_devices.empty());

    // Trusting the met device with the selected profile.
    loads = app.loads();
    app.typePassword(QStringLiteral("typed"), QStringLiteral("typed"));
    app.choose("trustDeviceChoice", QString::fromStdString(metCode));
    app.click("trustDevice");
    EXPECT_TRUE(app.fieldsEmpty());
    EXPECT_EQ(app.loads(), loads + 1);
    ASSERT_EQ(app.runner().accessPolicy()->settings().trusted_devices.size(), 1u);
    EXPECT_EQ(app.text(("trustedProfile-" + metCode).c_str()), "전체 액세스");
    EXPECT_FALSE(app.shown("trustedEmpty"));
    app.screenshot(kTest, "trusted");

    // Untrusting it, then clearing the password.
    app.typePassword(QStringLiteral("typed"), QStringLiteral("typed"));
    app.click(QString::fromStdString("untrust-" + metCode));
    EXPECT_TRUE(app.fieldsEmpty());
    EXPECT_TRUE(app.runner().accessPolicy()->settings().trusted_devices.empty());
    EXPECT_TRUE(app.shown("trustedEmpty"));
    EXPECT_EQ(app.text("trustedEmpty"), "항상 허용한 기기가 없습니다.");
    loads = app.loads();
    app.typePassword(QStringLiteral("typed"), QStringLiteral("typed"));
    app.click("clearAccessPassword");
    EXPECT_TRUE(app.fieldsEmpty());
    EXPECT_EQ(app.loads(), loads + 1);
    EXPECT_EQ(app.text("passwordState"), "기기 비밀번호 사용 안 함");
    EXPECT_FALSE(app.shown("clearAccessPassword"));
}

// Once a device is allowed, the editor says so under the button, and the
// button rests while the chosen profile is the one the device already has.
TEST(AccessDialogTest, AnAllowedDeviceIsSaidSoAndTheButtonRestsOnItsProfile) {
    AccessApp app;
    const identity::PublicKey met = testKey(7);
    const std::string metCode = identity::device_code(met);
    app.runner().meetDevice(met, 1'700'000'000);
    app.poll();
    app.open();
    app.choose("trustDeviceChoice", QString::fromStdString(metCode));
    EXPECT_FALSE(app.shown("trustDeviceState"));
    EXPECT_TRUE(app.enabled("trustDevice"));

    app.choose("accessProfile", QStringLiteral("full"));
    app.click("trustDevice");
    ASSERT_EQ(app.runner().accessPolicy()->settings().trusted_devices.size(), 1u);
    EXPECT_TRUE(app.shown("trustDeviceState"));
    EXPECT_EQ(app.text("trustDeviceState"), "이 기기는 항상 허용되어 있습니다 · 전체 액세스");
    app.screenshot(kTest, "allowed");

    struct Case {
        const char* profile;
        bool enabled;  // the button: only another profile is left to give
    };
    for (const Case& c : {Case{"full", false}, Case{"basic", true}, Case{"view", true}, Case{"full", false}}) {
        SCOPED_TRACE(c.profile);
        app.choose("accessProfile", QString::fromUtf8(c.profile));
        EXPECT_EQ(app.enabled("trustDevice"), c.enabled);
        EXPECT_EQ(app.text("trustDeviceState"), "이 기기는 항상 허용되어 있습니다 · 전체 액세스");
    }

    // A custom profile whose name looks like markup is shown as typed.
    auto created = std::make_shared<std::string>();
    ASSERT_TRUE(runTask(app.controller().editProfiles(
        [created](PermissionProfiles& profiles) { return createProfile(profiles, "<b>지원</b>", created); })));
    app.settle();
    app.choose("accessProfile", QString::fromStdString(*created));
    app.click("trustDevice");
    EXPECT_EQ(app.text("trustDeviceState"), "이 기기는 항상 허용되어 있습니다 · <b>지원</b>");
    EXPECT_EQ(app.find<QLabel>(QStringLiteral("trustDeviceState"))->textFormat(), Qt::PlainText);

    // Given another profile: the line follows; untrusted: the line goes.
    app.choose("accessProfile", QStringLiteral("view"));
    app.click("trustDevice");
    EXPECT_EQ(app.text("trustDeviceState"), "이 기기는 항상 허용되어 있습니다 · 화면공유");
    app.click(QString::fromStdString("untrust-" + metCode));
    EXPECT_FALSE(app.shown("trustDeviceState"));
    EXPECT_TRUE(app.enabled("trustDevice"));
}

TEST(AccessDialogTest, AnUnknownStoredProfileKeepsTheChoiceAndNoDeviceMeansNoTrust) {
    AccessApp app;
    // The runner's policy knows a profile the app's store does not.
    const std::string foreign = "custom-00000000000000000000000000000abc";
    app.runner().accessPolicy()->configure_profiles({{"basic", true}, {foreign, false}},
                                                    {{"basic", true}, {foreign, false}}, {{"basic", 0}, {foreign, 0}});
    app.runner().accessPolicy()->set_password(std::string_view("stored password"), foreign);
    app.open();
    EXPECT_EQ(app.text("passwordState"), "기기 비밀번호 설정됨");
    EXPECT_EQ(app.dialog()->selectedProfile(), "basic");
    EXPECT_EQ(app.find<QComboBox>("accessProfile")->currentText().toStdString(), "기본");
    EXPECT_EQ(app.find<QComboBox>("trustDeviceChoice")->count(), 0);
    EXPECT_FALSE(app.enabled("trustDevice"));
}

TEST(AccessDialogTest, AWhileBusyEditorDisablesEveryInput) {
    AccessApp app;
    app.runner().meetDevice(testKey(9), 1'700'000'000);
    app.poll();
    app.open();
    app.runner().script("remote.lan_media", "clearAccessPassword", FakeRunner::Reply::hold());
    app.runner().accessPolicy()->set_password(std::string_view("initial pass"), "basic");
    // A new read shows the password; the clear is then held.
    app.choose("trustDeviceChoice", QString::fromStdString(identity::device_code(testKey(9))));
    app.click("trustDevice");
    app.click("clearAccessPassword");
    ASSERT_EQ(app.runner().held("clearAccessPassword"), 1u);
    for (const char* name : {"accessProfile", "accessPassword", "accessPasswordConfirm", "setAccessPassword",
                             "clearAccessPassword", "trustDeviceChoice", "trustDevice"})
        EXPECT_FALSE(app.enabled(name)) << name;
    EXPECT_FALSE(app.enabled(("untrust-" + identity::device_code(testKey(9))).c_str()));
    app.runner().release("clearAccessPassword");
    app.settle();
    EXPECT_TRUE(app.enabled("accessPassword"));
}

TEST(AccessDialogTest, DeletedProfilesAndDeviceLabels) {
    AccessApp app;
    const identity::PublicKey aliased = testKey(11), listed = testKey(12), bare = testKey(13);
    app.runner().meetDevice(aliased, 1'700'000'003);
    app.runner().meetDevice(listed, 1'700'000'002);
    app.runner().meetDevice(bare, 1'700'000'001);
    const std::string aliasedCode = identity::device_code(aliased);
    const std::string listedCode = identity::device_code(listed);
    const std::string bareCode = identity::device_code(bare);
    // The bare device's entry has no display code.
    auto list = app.status()["recentDevices"].get<toolkit::EncodableList>();
    for (auto& item : list) {
        auto& entry = item.get<toolkit::EncodableMap>();
        if (entry.find_value("code")->get<std::string>() == bareCode) entry.erase("displayCode");
    }
    app.status()["recentDevices"] = list;
    app.poll();
    ASSERT_TRUE(runTask(app.controller().editLibrary(
        [aliasedCode](DeviceLibrary& library) { return library.update(aliasedCode, std::string("거실 PC")); })));
    // A custom profile that a trusted device gets, then deleted.
    auto created = std::make_shared<std::string>();
    ASSERT_TRUE(runTask(app.controller().editProfiles(
        [created](PermissionProfiles& profiles) { return createProfile(profiles, "원격 지원", created); })));
    app.open();
    for (const std::string& code : {aliasedCode, listedCode, bareCode}) {
        // Each read of the policy selects its password profile again.
        app.choose("accessProfile", QString::fromStdString(*created));
        app.choose("trustDeviceChoice", QString::fromStdString(code));
        app.click("trustDevice");
    }
    EXPECT_EQ(app.text(("trustedProfile-" + listedCode).c_str()), "원격 지원");
    const std::string id = *created;
    ASSERT_TRUE(
        runTask(app.controller().editProfiles([id](PermissionProfiles& profiles) { return profiles.remove(id); })));
    app.settle();
    EXPECT_EQ(app.text(("trustedProfile-" + listedCode).c_str()), kDeletedProfileText);

    // Codes grouped as everywhere else: "353 976 678".
    const std::string listedDisplay =
        displayDeviceCode(QString::fromStdString(identity::numeric_code(listedCode))).toStdString();
    const std::string bareDisplay = displayDeviceCode(QString::fromStdString(bareCode)).toStdString();
    ASSERT_EQ(listedDisplay.size(), 11u);
    EXPECT_EQ(listedDisplay[3], ' ');
    EXPECT_EQ(app.deviceItems(), (std::vector<std::string>{"거실 PC", listedDisplay, bareDisplay}));
    EXPECT_EQ(app.text(("trustedName-" + aliasedCode).c_str()), "거실 PC");
    EXPECT_EQ(app.text(("trustedName-" + listedCode).c_str()), listedDisplay);
    EXPECT_EQ(app.text(("trustedName-" + bareCode).c_str()), bareDisplay);
    app.screenshot(kTest, "labels");
}

}  // namespace
}  // namespace app
