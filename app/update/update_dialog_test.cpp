// test-labels: e2e
// The update button, the update dialog and the root page's updater, on the
// app run in-process against a FakeRunner, with zerav-test-server on
// 127.0.0.1 as the product server publishing releases signed with its key.
// The runner's side records "version", "verifyRelease" and "installUpdate".
// The install gate's server cases run in server mode with a real sign-in
// and registration at the same server.
#include "app/update/update_dialog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>

#include "app/core/channel_client.hpp"
#include "app/session/lan_controller.hpp"
#include "app/server/server_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/testing/app_harness.hpp"
#include "app/testing/server_app.hpp"
#include "app/testing/server_control.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/update/update_button.hpp"
#include "app/update/update_controller.hpp"
#include "remote/common/text.hpp"
#include "testing/test_programs.hpp"

namespace app {
namespace {

using test_support::TestServerProcess;
using testing::AppHarness;
using testing::FakeRunner;
using testing::run_until;

constexpr const char* kTest = "update_dialog_test";
constexpr const char* kMetadataPath = "/api/updates/linux-amd64/stable";
constexpr const char* kPackagePath = "/api/updates/packages/zerav-1.2.3-45.run";

std::string package() {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37) % 251);
    return bytes;
}

// zerav-test-server first, then the app with its address.
struct Server {
    Server() : process(ZERAV_TEST_SERVER, std::vector<std::string>{"--control"}) {}
    void publish() {
        testing::serverControl(
            process.server(), "release",
            {{"version", "1.2.3"}, {"build", 45}, {"package", remote::base64_encode(package(), true, false)}});
    }
    void fault(const std::string& path, nlohmann::json fault) {
        fault["path"] = path;
        testing::serverControl(process.server(), "fault", fault);
    }
    std::size_t requests(const std::string& path) { return testing::serverLog(process.server(), path).size(); }
    TestServerProcess process;
};

struct UpdateApp : AppHarness {
    explicit UpdateApp(const std::string& server, bool withProfile = true)
        : AppHarness({}, AppSettings{server, server + "/issuer"}, withProfile) {
        status()["localCode"] = "123456789";
        status()["listening"] = true;
    }

    UpdateController* updates() const { return page()->updates(); }
    UpdateButton* button() const { return find<UpdateButton>(QStringLiteral("updateStatusButton")); }
    UpdateCheckDialog* dialog() const { return find<UpdateCheckDialog>(QStringLiteral("updateDialog")); }
    std::size_t dialogs() {
        std::size_t open = 0;
        for (auto* widget : runner().window()->findChildren<QWidget*>(QStringLiteral("updateDialog"))) {
            auto* dialog = dynamic_cast<UpdateCheckDialog*>(widget);
            open += dialog != nullptr && dialog->isVisible() && !dialog->dismissed() ? 1 : 0;
        }
        return open;
    }

    // The first check (or any later one) has ended.
    bool checked() {
        return run_until([&] { return updates() != nullptr && !updates()->checking(); }) && (settle(), true);
    }

    std::string text(const char* name) const {
        auto* label = dialog() != nullptr ? dialog()->findChild<QLabel*>(QString::fromLatin1(name)) : nullptr;
        if (label == nullptr || !label->isVisible()) return "<hidden>";
        return label->text().toStdString();
    }
    QPushButton* action(const char* name) const {
        return dialog() != nullptr ? dialog()->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
    }
    // The dialog's actions shown, left to right, with their texts.
    std::vector<std::string> actions() const {
        std::vector<std::string> shown;
        for (const char* name : {"updateSkip", "updateClose", "updateInstall", "updateRecheck"}) {
            QPushButton* found = action(name);
            if (found != nullptr && found->isVisible()) shown.push_back(found->text().toStdString());
        }
        return shown;
    }
    void press(const char* name) {
        QPushButton* found = action(name);
        ASSERT_NE(found, nullptr) << name;
        ASSERT_TRUE(found->isVisible() && found->isEnabled()) << name;
        found->click();
        settle();
    }
    void appMenu(const char* value) {
        auto* menuButton = find<QToolButton>(QStringLiteral("appMenu"));
        menuButton->click();
        auto* menu = menuButton->findChild<QMenu*>(QStringLiteral("appMenuPopup"));
        ASSERT_NE(menu, nullptr);
        menu->findChild<QAction*>(QString::fromLatin1(value))->trigger();
        menu->close();
        settle();
    }
    std::vector<std::string> updateFiles() const {
        std::vector<std::string> names;
        if (std::filesystem::is_directory(profile() / "updates"))
            for (const auto& entry : std::filesystem::directory_iterator(profile() / "updates"))
                names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST(UpdateDialogTest, TheUpdaterComesWithTheProfileFolderAndFindsNothingPublished) {
    Server server;
    UpdateApp app(server.process.server(), false);
    app.start();
    app.poll(3);
    EXPECT_EQ(app.updates(), nullptr);
    EXPECT_EQ(server.requests(kMetadataPath), 0u);
    app.appMenu("update");
    EXPECT_EQ(app.dialogs(), 0u);

    // The poll that first names the folder creates it and checks at once.
    app.status()["profilePath"] = app.profile().string();
    app.poll();
    UpdateController* made = app.updates();
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(app.checked());
    EXPECT_EQ(server.requests(kMetadataPath), 1u);
    EXPECT_EQ(app.runner().callsOf("version").size(), 1u);
    app.poll(3);
    EXPECT_EQ(app.updates(), made);
    EXPECT_EQ(server.requests(kMetadataPath), 1u);
    // Nothing offered: no button.
    ASSERT_NE(app.button(), nullptr);
    EXPECT_FALSE(app.button()->isVisible());

    // "업데이트 확인" opens the dialog with a check of its own.
    app.appMenu("update");
    ASSERT_NE(app.dialog(), nullptr);
    ASSERT_TRUE(app.checked());
    EXPECT_EQ(server.requests(kMetadataPath), 2u);
    EXPECT_EQ(app.text("currentVersion"), "현재 버전: 0.3.8");
    EXPECT_EQ(app.text("latestVersion"), "최신 버전: 공개 버전 없음");
    EXPECT_EQ(app.text("updateStateText"), "서버에 공개된 버전 정보가 없습니다.");
    EXPECT_EQ(app.text("updateError"), "<hidden>");
    EXPECT_EQ(app.actions(), std::vector<std::string>{"닫기"});
    app.screenshot(kTest, "nothing-published");
    app.press("updateClose");
    EXPECT_EQ(app.dialogs(), 0u);
    EXPECT_FALSE(app.page()->updateDialogOpen());
}

TEST(UpdateDialogTest, AFailedCheckOffersACheckOfItsOwn) {
    Server server;
    // The automatic check meets the first fault, the dialog's own the second.
    server.fault(kMetadataPath, {{"status", 500}, {"body", "{}"}});
    server.fault(kMetadataPath, {{"status", 503}, {"body", "{}"}});
    UpdateApp app(server.process.server());
    app.start();
    ASSERT_TRUE(app.checked());
    app.appMenu("update");
    ASSERT_TRUE(run_until([&] { return server.requests(kMetadataPath) == 2; }));
    ASSERT_TRUE(app.checked());
    EXPECT_EQ(app.text("latestVersion"), "최신 버전: 확인 실패");
    EXPECT_EQ(app.text("updateError"), "업데이트 확인 실패 (503)");
    EXPECT_EQ(app.actions(), (std::vector<std::string>{"닫기", "다시 확인"}));
    app.screenshot(kTest, "check-failed");
    server.publish();
    app.press("updateRecheck");
    ASSERT_TRUE(app.checked());
    EXPECT_EQ(app.text("latestVersion"), "최신 버전: 1.2.3");
    EXPECT_EQ(app.text("updateError"), "<hidden>");
    EXPECT_EQ(app.text("updateStateText"), "새 버전 1.2.3을 설치할 수 있습니다.");
}

TEST(UpdateDialogTest, TheMenuDuringAnAutomaticCheckWaitsForItThenChecksAgain) {
    Server server;
    server.publish();
    UpdateApp app(server.process.server());
    app.runner().script("zerav.desktop", "version", FakeRunner::Reply::hold());
    app.start();
    ASSERT_TRUE(run_until([&] { return app.runner().held("version") == 1; }));
    app.appMenu("update");
    ASSERT_NE(app.dialog(), nullptr);
    EXPECT_EQ(app.text("currentVersion"), "현재 버전: 확인 중…");
    EXPECT_EQ(app.text("latestVersion"), "최신 버전: 확인 중…");
    EXPECT_EQ(app.text("updateStateText"), "최신 버전을 확인하고 있습니다.");
    EXPECT_EQ(app.actions(), std::vector<std::string>{"닫기"});
    app.screenshot(kTest, "checking");

    const FakeRunner::Reply version =
        FakeRunner::Reply::ok(toolkit::EncodableMap{{"version", "0.3.8+30"}, {"build", 30}});
    app.runner().script("zerav.desktop", "version", version);
    ASSERT_TRUE(app.runner().release("version", version));
    // The automatic check ends, then the dialog's manual one runs.
    ASSERT_TRUE(run_until([&] { return server.requests(kMetadataPath) == 2; }));
    ASSERT_TRUE(app.checked());
    EXPECT_EQ(app.runner().callsOf("version").size(), 2u);
    EXPECT_EQ(app.text("latestVersion"), "최신 버전: 1.2.3");
    EXPECT_EQ(app.actions(), (std::vector<std::string>{"해당 버전 건너뛰기", "취소", "설치"}));
}

TEST(UpdateDialogTest, ANewerReleaseIsOfferedAndInstalled) {
    Server server;
    server.publish();
    UpdateApp app(server.process.server());
    app.runner().script("zerav.desktop", "verifyRelease", FakeRunner::Reply::ok());
    app.start();
    ASSERT_TRUE(app.checked());
    UpdateButton* button = app.button();
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->label().toStdString(), "업데이트");
    EXPECT_EQ(button->toolTip().toStdString(), "새 버전 1.2.3 다운로드");
    app.screenshot(kTest, "button-offered");

    // The button opens the dialog without a new check; the scrim does not
    // close it, and a second press opens nothing more.
    button->click();
    app.settle();
    ASSERT_NE(app.dialog(), nullptr);
    EXPECT_FALSE(app.updates()->checking());
    EXPECT_EQ(server.requests(kMetadataPath), 1u);
    QMouseEvent scrim(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(app.dialog(), &scrim);
    app.settle();
    button->click();
    app.settle();
    EXPECT_EQ(app.dialogs(), 1u);
    EXPECT_EQ(app.text("latestVersion"), "최신 버전: 1.2.3");
    EXPECT_EQ(app.text("updateStateText"), "새 버전 1.2.3을 설치할 수 있습니다.");
    EXPECT_EQ(app.text("updateStateDetail"),
              "설치 위치·바로가기·기기 코드·설정은 유지됩니다. 이전 설치파일은 재실행 후 자동으로 정리합니다.");
    EXPECT_EQ(app.actions(), (std::vector<std::string>{"해당 버전 건너뛰기", "취소", "설치"}));
    app.screenshot(kTest, "offered");

    // Held at the runner's release check: downloading at 0 %.
    app.runner().script("zerav.desktop", "verifyRelease", FakeRunner::Reply::hold());
    app.press("updateInstall");
    ASSERT_EQ(app.runner().held("verifyRelease"), 1u);
    EXPECT_EQ(app.updates()->phase(), UpdatePhase::downloading);
    EXPECT_EQ(app.text("updateStateText"), "업데이트 다운로드 · 0%");
    EXPECT_EQ(app.actions(), std::vector<std::string>{"최소화"});
    EXPECT_EQ(button->label().toStdString(), "0%");
    EXPECT_TRUE(button->ring()->isVisible());
    EXPECT_EQ(button->ring()->accessibleName().toStdString(), "업데이트 진행률");
    EXPECT_EQ(button->ring()->accessibleDescription().toStdString(), "0%");
    EXPECT_EQ(button->toolTip().toStdString(), "업데이트 다운로드 0% · 진행 창 열기");
    app.screenshot(kTest, "downloading");

    // Held at the runner's installer check.
    app.runner().script("zerav.desktop", "installUpdate", FakeRunner::Reply::hold());
    ASSERT_TRUE(app.runner().release("verifyRelease"));
    ASSERT_TRUE(run_until([&] { return app.runner().held("installUpdate") == 1u; }));
    app.settle();
    EXPECT_EQ(app.updates()->phase(), UpdatePhase::applying);
    const auto install = app.runner().callsOf("installUpdate")[0].arguments.get<toolkit::EncodableMap>();
    const std::filesystem::path installer = install.at("path").get<std::string>();
    EXPECT_EQ(installer, app.profile() / "updates" / "zerav-1.2.3-45.run");
    EXPECT_EQ(install.at("profile").get<std::string>(), app.profile().string());
    EXPECT_EQ(install.at("build").long_value(), 45);
    std::ifstream in(installer, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package());
    EXPECT_EQ(app.text("updateStateText"), "업데이트 검증 및 재실행 준비 중…");
    EXPECT_EQ(button->label().toStdString(), "적용 중");
    EXPECT_EQ(button->toolTip().toStdString(), "업데이트 검증 및 재실행 준비 · 진행 창 열기");
    EXPECT_EQ(button->ring()->value(), std::nullopt);
    app.screenshot(kTest, "applying");

    // Minimised meanwhile: once the runner started the installer, the dialog
    // comes back and says that the program restarts.
    app.dialog()->findChild<QToolButton*>(QStringLiteral("minimizeUpdate"))->click();
    app.settle();
    EXPECT_EQ(app.dialogs(), 0u);
    ASSERT_TRUE(app.runner().release("installUpdate"));
    ASSERT_TRUE(run_until([&] { return app.updates()->restarting(); }));
    app.settle();
    EXPECT_EQ(app.dialogs(), 1u);
    EXPECT_EQ(app.text("updateStateText"), "업데이트를 설치하고 있습니다. 잠시 후 다시 시작합니다.");
    // The program quits in a moment: nothing offers to minimise any more.
    EXPECT_FALSE(app.dialog()->findChild<QLabel*>(QStringLiteral("updateStateNote"))->isVisible());
    EXPECT_FALSE(app.dialog()->findChild<QPushButton*>(QStringLiteral("updateClose"))->isVisible());
    EXPECT_FALSE(app.dialog()->findChild<QToolButton*>(QStringLiteral("minimizeUpdate"))->isVisible());
    app.screenshot(kTest, "restarting");
}

TEST(UpdateDialogTest, MinimisingKeepsTheDownloadAndTheButtonShowsIt) {
    Server server;
    server.publish();
    UpdateApp app(server.process.server());
    app.start();
    ASSERT_TRUE(app.checked());
    app.button()->click();
    app.settle();
    server.fault(kPackagePath, {{"stallAfter", 250}});
    app.press("updateInstall");
    ASSERT_TRUE(run_until([&] { return app.updates()->progress() >= 0.25; }));
    app.settle();
    EXPECT_EQ(app.text("updateStateText"), "업데이트 다운로드 · 25%");
    app.dialog()->findChild<QToolButton*>(QStringLiteral("minimizeUpdate"))->click();
    app.settle();
    EXPECT_EQ(app.dialogs(), 0u);
    EXPECT_FALSE(app.page()->updateDialogOpen());
    EXPECT_EQ(app.updates()->phase(), UpdatePhase::downloading);
    EXPECT_EQ(app.button()->label().toStdString(), "25%");
    EXPECT_EQ(app.button()->ring()->value(), std::optional<double>(0.25));
    app.screenshot(kTest, "minimised");
    // The button reopens the progress.
    app.button()->click();
    app.settle();
    EXPECT_EQ(app.dialogs(), 1u);
    EXPECT_EQ(app.text("updateStateText"), "업데이트 다운로드 · 25%");
}

TEST(UpdateDialogTest, AShortPackageFailsAndOffersARetry) {
    Server server;
    server.publish();
    UpdateApp app(server.process.server());
    app.start();
    ASSERT_TRUE(app.checked());
    app.button()->click();
    app.settle();
    const std::string bytes = package();
    server.fault(kPackagePath, {{"status", 200},
                                {"bodyBase64", remote::base64_encode(bytes.substr(0, bytes.size() - 1), true, false)}});
    app.press("updateInstall");
    ASSERT_TRUE(run_until([&] { return app.updates()->phase() == UpdatePhase::failed; }));
    app.settle();
    EXPECT_EQ(app.text("updateError"), "설치파일 다운로드가 완료되지 않았습니다.");
    EXPECT_EQ(app.updateFiles(), std::vector<std::string>{});
    EXPECT_EQ(app.actions(), (std::vector<std::string>{"해당 버전 건너뛰기", "취소", "다시 시도"}));
    EXPECT_TRUE(app.runner().callsOf("installUpdate").empty());
    EXPECT_EQ(app.button()->label().toStdString(), "다시 시도");
    EXPECT_EQ(app.button()->toolTip().toStdString(), "업데이트 실패 · 오류 확인 및 다시 시도");
    EXPECT_TRUE(app.button()->findChild<QLabel*>(QStringLiteral("updateStatusIcon"))->property("failed").toBool());
    app.screenshot(kTest, "install-failed");
    // The retry downloads the whole package.
    app.press("updateInstall");
    ASSERT_TRUE(run_until([&] { return !app.runner().callsOf("installUpdate").empty(); }));
    EXPECT_EQ(app.updateFiles(), std::vector<std::string>{"zerav-1.2.3-45.run"});
}

TEST(UpdateDialogTest, ASkipThatCannotBeWrittenKeepsTheDialog) {
    Server server;
    server.publish();
    UpdateApp app(server.process.server());
    app.start();
    ASSERT_TRUE(app.checked());
    std::filesystem::create_directories(app.profile() / "update-preferences.json");
    app.button()->click();
    app.settle();
    app.press("updateSkip");
    ASSERT_TRUE(run_until([&] { return app.dialog() != nullptr && app.dialog()->ownError().has_value(); }));
    app.settle();
    EXPECT_EQ(app.dialogs(), 1u);
    EXPECT_EQ(app.text("updateError"), *app.dialog()->ownError());
    EXPECT_TRUE(app.updates()->release().has_value());
    app.screenshot(kTest, "skip-failed");

    // Written, the skip closes the dialog and hides the button.
    std::filesystem::remove(app.profile() / "update-preferences.json");
    app.press("updateSkip");
    ASSERT_TRUE(run_until([&] { return app.dialogs() == 0; }));
    app.settle();
    EXPECT_FALSE(app.updates()->release().has_value());
    EXPECT_FALSE(app.button()->isVisible());
    EXPECT_TRUE(std::filesystem::is_regular_file(app.profile() / "update-preferences.json"));
}

TEST(UpdateDialogTest, TheInstallGateWaitsForTheSessionToEnd) {
    Server server;
    UpdateApp app(server.process.server());
    app.start();
    ASSERT_TRUE(app.checked());
    struct Case {
        const char* role;
        const char* phase;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"host", "idle", true},
        {"viewer", "closed", true},
        {"viewer", "failed", true},
        {"viewer", "active", false},
        {"viewer", "connecting", false},
        {"host", "active", false},
        {"host", "awaiting_consent", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.phase);
        app.status()["role"] = c.role;
        app.status()["phase"] = c.phase;
        app.poll();
        EXPECT_EQ(app.page()->installAllowed(), c.allowed);
    }
}

TEST(UpdateDialogTest, TheInstallGateWaitsForAPendingServerRequest) {
    testing::ServerEnvironment env(ZERAV_TEST_SERVER);
    testing::ServerModeApp device(env);
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(device.registerDevice("책상 PC"));
    LanPage* page = device.app->page();
    ASSERT_NE(page->updates(), nullptr);
    EXPECT_TRUE(page->installAllowed());
    // The peer's lookup never answers: the request stays pending.
    testing::serverControl(env.server.server(), "fault", {{"path", "/api/device/resolve/234567891"}, {"stall", true}});
    TaskScope connecting;
    connecting.start(device.controller().connect("234567891"));
    ASSERT_TRUE(run_until([&] { return device.server().requesting(); }));
    EXPECT_EQ(device.controller().phase(), "idle");
    EXPECT_FALSE(page->installAllowed());
}

TEST(UpdateDialogTest, TheInstallGateWaitsForAServerSessionToEnd) {
    testing::ServerEnvironment env(ZERAV_TEST_SERVER);
    testing::ServerModeApp device(env);
    // The runner holds the session's start: the session exists, not active.
    device.app->runner().script("remote.lan_media", "wanStart", FakeRunner::Reply::hold());
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(device.registerDevice("책상 PC"));
    LanPage* page = device.app->page();
    EXPECT_TRUE(page->installAllowed());

    // A second device of the same account, with a runner side of its own,
    // asks this one for a session.
    const std::filesystem::path other = env.folder.path / "other";
    std::filesystem::create_directories(other / "key");
    std::filesystem::create_directories(other / "profile");
    remote::identity::DeviceIdentity otherKey(other / "key");
    FakeRunner otherRunner;
    testing::keepIdentitySession(otherRunner, other / "profile");
    testing::answerServerProof(otherRunner, otherKey);
    otherRunner.script("remote.lan_media", "wanStart", FakeRunner::Reply::hold());
    ChannelClient otherChannel(otherRunner.appMessenger(), "remote.lan_media");
    TalvoIdentity otherIdentity(otherChannel, device.app->clock(), env.browser.settings());
    ServerClientHooks hooks;
    hooks.invoke = [&otherChannel](std::string method, toolkit::EncodableMap arguments) {
        return otherChannel.invoke(std::move(method), toolkit::EncodableValue(std::move(arguments)));
    };
    DeviceServerClient otherClient(std::move(hooks), otherIdentity, device.app->clock(),
                                   DeviceServerClient::Settings{env.server.server(), {}});
    testing::runTask(otherClient.initialize(other / "profile", remote::hex_lower(otherKey.public_key())));
    testing::runTask(otherClient.signInIdentity());
    testing::runTask(otherClient.registerDevice("노트북"));
    ASSERT_TRUE(run_until([&] { return otherClient.state() == "online"; })) << otherClient.state();

    TaskScope asking;
    asking.start(otherClient.connect(device.server().code()));
    ASSERT_TRUE(run_until([&] { return device.server().sessionId().has_value(); }));
    EXPECT_FALSE(device.server().requesting());
    EXPECT_EQ(device.controller().phase(), "idle");
    EXPECT_FALSE(page->installAllowed());
    otherClient.dispose();
}

TEST(UpdateDialogTest, WithoutAServerAddressThereIsNoUpdater) {
    AppHarness app;
    app.start();
    app.poll(3);
    EXPECT_EQ(app.page()->updates(), nullptr);
    EXPECT_EQ(app.find<UpdateButton>(QStringLiteral("updateStatusButton")), nullptr);
    EXPECT_TRUE(app.runner().callsOf("version").empty());
    auto* menuButton = app.find<QToolButton>(QStringLiteral("appMenu"));
    menuButton->click();
    auto* menu = menuButton->findChild<QMenu*>(QStringLiteral("appMenuPopup"));
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>(QStringLiteral("update"))->trigger();
    menu->close();
    app.settle();
    EXPECT_EQ(app.find<UpdateCheckDialog>(QStringLiteral("updateDialog")), nullptr);
    EXPECT_FALSE(app.page()->updateDialogOpen());

    // Both ways of asking for a check say why nothing is checked.
    const QString notice = QStringLiteral("업데이트 서버가 설정되지 않아 업데이트를 확인할 수 없습니다.");
    const auto shown = [&] {
        for (auto* label : app.runner().window()->findChildren<QLabel*>(QStringLiteral("snackBarText")))
            if (label->isVisible()) return label->text();
        return QString();
    };
    EXPECT_EQ(shown(), notice);
    app.screenshot(kTest, "no_server_menu");
    app.clock().advance(kSnackBarDuration);
    app.settle();
    EXPECT_EQ(shown(), QString());
    app.find<QPushButton>(QStringLiteral("settings"))->click();
    app.settle();
    auto* check = app.find<QPushButton>(QStringLiteral("checkUpdate"));
    ASSERT_NE(check, nullptr);
    ASSERT_TRUE(check->isVisible());
    check->click();
    app.settle();
    EXPECT_EQ(shown(), notice);
    EXPECT_EQ(app.find<UpdateCheckDialog>(QStringLiteral("updateDialog")), nullptr);
    app.screenshot(kTest, "no_server_settings");

    // The Debian package's copy: apt updates it, whatever the server address.
    app.clock().advance(kSnackBarDuration);
    app.settle();
    app.runner().script(
        "zerav.desktop", "version",
        FakeRunner::Reply::ok(toolkit::EncodableMap{{"version", "0.3.8+30"}, {"build", 30}, {"packageManaged", true}}));
    check->click();
    app.settle();
    EXPECT_EQ(shown(), QStringLiteral("이 ZERAV는 Debian 패키지로 설치되어 apt가 업데이트를 설치합니다."));
    app.screenshot(kTest, "no_server_package");
}

}  // namespace
}  // namespace app
