// test-labels: unit
// The permission-profile editor in the settings screen, on the real
// permission-profile store in a temporary profile folder; every change
// reaches the FakeRunner as "configureProfiles".
#include "app/settings/profiles_section.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "app/session/lan_controller.hpp"
#include "app/settings/settings_page.hpp"
#include "app/stores/permission_profiles.hpp"
#include "app/testing/pixel_checks.hpp"
#include "app/testing/settings_fixture.hpp"

namespace app {
namespace {

using testing::SettingsApp;

constexpr const char* kTest = "profiles_section_test";

struct ProfilesApp : SettingsApp {
    // `custom` profiles and the default id written to the store's file
    // before the app starts.
    explicit ProfilesApp(std::vector<PermissionProfile> custom = {}, std::string defaultId = "basic")
        : SettingsApp([&](SettingsApp& app) {
              PermissionProfilesContent content;
              content.custom = std::move(custom);
              content.defaultId = std::move(defaultId);
              std::ofstream(app.profile() / std::string(kPermissionProfilesFileName))
                  << serializePermissionProfiles(content);
          }) {
        openSettings();
        section("profiles");
    }

    ProfilesSection* dialog() const { return settings()->profilesDialog(); }
    QCheckBox* box(RemotePermission permission) const {
        return find<QCheckBox>(QStringLiteral("permission-") + QString::fromUtf8(permissionName(permission).data()));
    }
    const PermissionProfiles& store() const { return controller().profiles(); }
    // The last "configureProfiles" the runner got.
    toolkit::EncodableMap lastConfiguration() {
        const auto calls = runner().callsOf("configureProfiles");
        return calls.empty() ? toolkit::EncodableMap{} : calls.back().arguments.get<toolkit::EncodableMap>();
    }
    void addProfile(const QString& name) {
        click("addProfile");
        if (!name.isEmpty()) type("newProfileName", name);
        click("createProfile");
    }
};

PermissionProfile customProfile(const std::string& id, const std::string& name) {
    PermissionProfile profile;
    profile.id = id;
    profile.name = name;
    profile.permissions = PermissionSet{RemotePermission::view, RemotePermission::control};
    return profile;
}

const std::string kSupportId = "custom-0123456789abcdef0123456789abcdef";

TEST(ProfilesDialogTest, ANewEditorSelectsTheDefaultAndOnlyAvailableBoxesOfCustomProfilesToggle) {
    ProfilesApp app({customProfile(kSupportId, "원격 지원")}, kSupportId);
    EXPECT_EQ(app.dialog()->selectedId(), kSupportId);
    EXPECT_EQ(app.fieldText("profileName").toStdString(), "원격 지원");
    EXPECT_EQ(app.find<QPushButton>("defaultProfile")->text().toStdString(), "요청 창 기본 선택");
    EXPECT_FALSE(app.enabled("defaultProfile"));
    app.screenshot(kTest, "custom-default");

    std::size_t available = 0;
    for (const RemotePermission permission : allPermissions()) {
        SCOPED_TRACE(std::string(permissionName(permission)));
        QCheckBox* box = app.box(permission);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text().toStdString(), permissionLabel(permission));
        if (permission == RemotePermission::view) {
            EXPECT_TRUE(box->isChecked());
            EXPECT_FALSE(box->isEnabled());
            continue;
        }
        EXPECT_EQ(box->isEnabled(), permissionAvailable(permission));
        if (!box->isEnabled()) continue;
        ++available;
        const bool before = box->isChecked();
        box->click();
        EXPECT_EQ(app.dialog()->editedPermissions().contains(permission), !before);
        box->click();
        EXPECT_EQ(app.dialog()->editedPermissions().contains(permission), before);
    }
    EXPECT_EQ(available, 9u);
    EXPECT_EQ(permissionLabel(RemotePermission::changeSettings), "시스템 설정 요청");

    // A built-in profile: nothing can change.
    app.click("profile-full");
    EXPECT_TRUE(app.find<QLineEdit>("profileName")->isReadOnly());
    for (const RemotePermission permission : allPermissions()) EXPECT_FALSE(app.box(permission)->isEnabled());
    EXPECT_FALSE(app.shown("saveProfile"));
    EXPECT_FALSE(app.shown("deleteProfile"));
    EXPECT_TRUE(app.enabled("defaultProfile"));
    EXPECT_EQ(app.find<QPushButton>("defaultProfile")->text().toStdString(), "요청 창 기본값으로");
}

TEST(ProfilesDialogTest, TickedBoxesShowATickAndPermissionsNotOfferedAreNeverShownTicked) {
    // A custom profile that also holds two permissions the editor does not offer.
    PermissionProfile held = customProfile(kSupportId, "원격 지원");
    held.permissions = PermissionSet{RemotePermission::view, RemotePermission::control, RemotePermission::restart,
                                     RemotePermission::files};
    ProfilesApp app({held}, kSupportId);
    app.screenshot(kTest, "ticks-custom");
    const QRgb accent = QColor(0x83, 0xb9, 0xff).rgb();
    // A locked box is a muted grey, not the accent.
    const QRgb accentDisabled = QColor(0x34, 0x40, 0x4f).rgb();
    struct Case {
        RemotePermission permission;
        bool ticked;
        QRgb fill;
    };
    for (const Case& c :
         {Case{RemotePermission::control, true, accent}, Case{RemotePermission::view, true, accentDisabled},
          Case{RemotePermission::audio, false, accent}, Case{RemotePermission::restart, false, accent},
          Case{RemotePermission::files, false, accent}}) {
        SCOPED_TRACE(std::string(permissionName(c.permission)));
        QCheckBox* box = app.box(c.permission);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->isChecked(), c.ticked);
        const testing::Indicator drawn = testing::checkIndicator(box, c.fill);
        if (c.ticked) {
            // A filled box with a tick in it.
            EXPECT_GE(drawn.fill, 60);
            EXPECT_GE(drawn.mark, 8);
        } else {
            EXPECT_EQ(drawn.fill, 0);
        }
    }
    // Saving keeps what the profile holds beyond the offered permissions.
    app.box(RemotePermission::audio)->click();
    app.click("saveProfile");
    const PermissionSet saved = app.store().get(kSupportId).permissions;
    EXPECT_TRUE(saved.contains(RemotePermission::audio));
    EXPECT_TRUE(saved.contains(RemotePermission::restart));
    EXPECT_TRUE(saved.contains(RemotePermission::files));

    // The built-in "기본" holds permissions that are not offered: none of
    // them is shown ticked beside its "not allowed" line.
    app.click("profile-basic");
    app.screenshot(kTest, "ticks-basic");
    for (const RemotePermission permission : allPermissions()) {
        SCOPED_TRACE(std::string(permissionName(permission)));
        if (permissionAvailable(permission)) continue;
        EXPECT_FALSE(app.box(permission)->isChecked());
        EXPECT_EQ(testing::checkIndicator(app.box(permission), accentDisabled).fill, 0);
    }
    const testing::Indicator control = testing::checkIndicator(app.box(RemotePermission::control), accentDisabled);
    EXPECT_GE(control.fill, 60);
    EXPECT_GE(control.mark, 8);

    // The locked boxes' labels are dimmed like every disabled text: their
    // brightest pixel stays well below the text of a box that can change.
    const auto brightest = [&app](QWidget* box) {
        // As drawn on its card.
        QWidget* root = app.root();
        const QImage image =
            root->grab(QRect(box->mapTo(root, QPoint()), box->size())).toImage().convertToFormat(QImage::Format_RGB32);
        int most = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 24; x < image.width(); ++x) most = std::max(most, qGray(image.pixel(x, y)));
        return most;
    };
    EXPECT_LT(brightest(app.box(RemotePermission::lock)), 0x80);
    app.click(QString::fromStdString("profile-" + kSupportId));
    EXPECT_GT(brightest(app.box(RemotePermission::lock)), 0xD0);
}

TEST(ProfilesDialogTest, ChangesReachTheStoreAndTheRunner) {
    ProfilesApp app;
    EXPECT_EQ(app.dialog()->selectedId(), "basic");

    // "추가" with nothing typed: the store's default name, selected.
    app.runner().clearLog();
    app.addProfile({});
    ASSERT_EQ(app.store().custom().size(), 1u);
    const std::string id = app.store().custom()[0].id;
    EXPECT_EQ(app.store().custom()[0].name, "새 프로필");
    EXPECT_EQ(app.dialog()->selectedId(), id);
    EXPECT_EQ(app.fieldText("profileName").toStdString(), "새 프로필");
    EXPECT_EQ(app.runner().callsOf("configureProfiles").size(), 1u);

    // Rename and tick: saved, trimmed, and sent with int32 permission bits.
    app.type("profileName", QStringLiteral("  원격 지원  "));
    const bool hadLock = app.box(RemotePermission::lock)->isChecked();
    const bool hadElevated = app.box(RemotePermission::elevatedWindows)->isChecked();
    app.box(RemotePermission::lock)->click();
    app.box(RemotePermission::elevatedWindows)->click();
    app.click("saveProfile");
    EXPECT_EQ(app.store().get(id).name, "원격 지원");
    // Saved, as every other section says.
    EXPECT_EQ(app.text("snackBarText"), kSettingsSavedText);
    EXPECT_EQ(app.store().get(id).permissions.contains(RemotePermission::lock), !hadLock);
    EXPECT_EQ(app.fieldText("profileName").toStdString(), "원격 지원");
    const auto configuration = app.lastConfiguration();
    EXPECT_EQ(app.runner().callsOf("configureProfiles").size(), 2u);
    bool found = false;
    for (const auto& item : configuration.find_value("profiles")->get<toolkit::EncodableList>()) {
        const auto& profile = item.get<toolkit::EncodableMap>();
        EXPECT_TRUE(profile.find_value("systemPermissions")->is<std::int32_t>());
        if (profile.find_value("id")->get<std::string>() != id) continue;
        found = true;
        const std::int32_t bits = profile.find_value("systemPermissions")->get<std::int32_t>();
        EXPECT_EQ((bits & system_permission::kLock) != 0, !hadLock);
        EXPECT_EQ((bits & system_permission::kElevatedWindows) != 0, !hadElevated);
    }
    EXPECT_TRUE(found);

    // The default: its action turns into the disabled "요청 창 기본 선택".
    app.click("defaultProfile");
    EXPECT_EQ(app.store().defaultId(), id);
    EXPECT_EQ(app.lastConfiguration().find_value("defaultId")->get<std::string>(), id);
    EXPECT_EQ(app.find<QPushButton>("defaultProfile")->text().toStdString(), "요청 창 기본 선택");
    EXPECT_FALSE(app.enabled("defaultProfile"));
    app.screenshot(kTest, "custom-profile");

    // Deleting the default: "basic" becomes the default and is shown.
    app.click("deleteProfile");
    EXPECT_EQ(app.text("deleteProfileText"),
              "\u201C원격 지원\u201D 프로필을 삭제할까요? 현재 연결의 권한은 유지됩니다.");
    app.screenshot(kTest, "delete-confirmation");
    app.click("confirmDeleteProfile");
    EXPECT_TRUE(app.store().custom().empty());
    EXPECT_EQ(app.store().defaultId(), "basic");
    EXPECT_EQ(app.dialog()->selectedId(), "basic");
    EXPECT_EQ(app.fieldText("profileName").toStdString(), "기본");
    EXPECT_EQ(app.lastConfiguration().find_value("defaultId")->get<std::string>(), "basic");
    EXPECT_EQ(app.find<QPushButton>("profile-" + QString::fromStdString(id)), nullptr);
}

TEST(ProfilesDialogTest, AnUnsavedUntickIsLostWhenSwitchingProfiles) {
    ProfilesApp app({customProfile(kSupportId, "원격 지원")});
    app.click(QString::fromStdString("profile-" + kSupportId));
    ASSERT_TRUE(app.box(RemotePermission::control)->isChecked());
    app.box(RemotePermission::control)->click();
    EXPECT_FALSE(app.box(RemotePermission::control)->isChecked());
    app.click("profile-basic");
    app.click(QString::fromStdString("profile-" + kSupportId));
    EXPECT_TRUE(app.box(RemotePermission::control)->isChecked());
    EXPECT_TRUE(app.dialog()->editedPermissions().contains(RemotePermission::control));
}

TEST(ProfilesDialogTest, StoreRefusalsAreShownAndTheEditsKept) {
    std::vector<PermissionProfile> fifty;
    for (int i = 0; i < 50; ++i) {
        char id[64];
        std::snprintf(id, sizeof id, "custom-%032x", i + 1);
        fifty.push_back(customProfile(id, "프로필 " + std::to_string(i + 1)));
    }
    const std::string firstId = fifty[0].id;
    ProfilesApp app(std::move(fifty));
    app.click(QString::fromStdString("profile-" + firstId));

    // A blank name: the store's text, the typed name and ticks kept.
    app.type("profileName", QStringLiteral("   "));
    app.box(RemotePermission::clipboard)->click();
    app.runner().clearLog();
    app.click("saveProfile");
    EXPECT_EQ(app.text("profilesError"), "프로필 이름은 줄바꿈 없이 1~48자로 입력하세요.");
    EXPECT_FALSE(app.shown("snackBarText"));
    EXPECT_EQ(app.fieldText("profileName").toStdString(), "   ");
    EXPECT_TRUE(app.box(RemotePermission::clipboard)->isChecked());
    EXPECT_TRUE(app.runner().callsOf("configureProfiles").empty());
    EXPECT_EQ(app.store().get(firstId).name, "프로필 1");

    // The field takes at most 48 code points.
    auto* name = app.find<QLineEdit>("profileName");
    name->clear();
    for (int i = 0; i < 60; ++i) name->insert(QStringLiteral("가"));
    EXPECT_EQ(app.fieldText("profileName").size(), 48);

    // A 51st profile.
    app.addProfile(QStringLiteral("하나 더"));
    EXPECT_EQ(app.text("profilesError"), "사용자 프로필은 50개까지 만들 수 있습니다.");
    EXPECT_EQ(app.store().custom().size(), 50u);
    EXPECT_EQ(app.dialog()->selectedId(), firstId);
    EXPECT_EQ(app.fieldText("profileName").size(), 48);
    app.screenshot(kTest, "refused");
}

// In the main window at its narrowest (960 wide; the settings' side menu
// stays) and at the screen widths, the whole editor shows: the right column of
// the permissions with their notes and every action lie inside the page, none
// cut at its right edge.
TEST(ProfilesDialogTest, TheWholeEditorFitsTheNarrowestWindow) {
    ProfilesApp app({customProfile(kSupportId, "원격 지원")});
    app.click(QString::fromStdString("profile-" + kSupportId));
    for (const int width : {960, 1280}) {
        SCOPED_TRACE(width);
        app.resizeTo(width, 600);
        auto* page = app.find<QScrollArea>("section-profiles");
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->isVisible());
        const QRect shown = page->viewport()->rect();
        std::vector<QWidget*> parts;
        for (const RemotePermission permission : allPermissions()) {
            parts.push_back(app.box(permission));
            for (QWidget* note : app.box(permission)->parentWidget()->findChildren<QLabel*>()) parts.push_back(note);
        }
        for (const char* name : {"saveProfile", "deleteProfile", "defaultProfile", "profileName"})
            parts.push_back(app.find<QWidget>(QString::fromLatin1(name)));
        for (QWidget* part : parts) {
            ASSERT_NE(part, nullptr);
            const QRect at(part->mapTo(page->viewport(), QPoint(0, 0)), part->size());
            EXPECT_LE(at.right(), shown.right())
                << part->objectName().toStdString() << " " << part->property("text").toString().toStdString();
            EXPECT_GE(at.left(), shown.left()) << part->objectName().toStdString();
        }
        app.screenshot(kTest, "width-" + std::to_string(width));
    }
}

// "설정을 저장했습니다." after "저장" leaves the actions in sight: with the page
// scrolled to its end, where a person presses "저장", the snack bar stands
// below "프로필 삭제" and the other actions, at every window size.
TEST(ProfilesDialogTest, TheSavedNoticeCoversNoAction) {
    ProfilesApp app({customProfile(kSupportId, "원격 지원")});
    app.click(QString::fromStdString("profile-" + kSupportId));
    for (const QSize size : {QSize(960, 600), QSize(1280, 720), QSize(1920, 1040)}) {
        SCOPED_TRACE(size.width());
        app.resizeTo(size.width(), size.height());
        auto* page = app.find<QScrollArea>("section-profiles");
        ASSERT_NE(page, nullptr);
        page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
        app.settle();
        app.click("saveProfile");
        auto* notice = app.find<QWidget>("snackBar");
        ASSERT_NE(notice, nullptr);
        ASSERT_TRUE(notice->isVisible());
        QWidget* root = notice->parentWidget();
        const QRect covered(notice->mapTo(root, QPoint(0, 0)), notice->size());
        for (const char* name : {"deleteProfile", "defaultProfile", "saveProfile"}) {
            QWidget* action = app.find<QWidget>(QString::fromLatin1(name));
            ASSERT_NE(action, nullptr);
            const QRect at(action->mapTo(root, QPoint(0, 0)), action->size());
            EXPECT_FALSE(covered.intersects(at)) << name << " at " << at.y() << ", notice from " << covered.y();
        }
        app.screenshot(kTest, "saved-" + std::to_string(size.width()));
        app.clock().advance(std::chrono::seconds(5));
        app.settle();
    }
}

}  // namespace
}  // namespace app
