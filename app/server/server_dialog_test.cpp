// test-labels: e2e
// The server connection dialog, the home screen's server state button and
// the settings' server card, on the app run in-process against a FakeRunner
// with a real device key, in server mode against zerav-test-server on
// 127.0.0.1. The account signs in through the real issuer flow: the browser
// is `zerav-test-server browse`, the loopback redirect port a free one.
// Timers run on the harness's fake clock.
#include "app/server/server_dialog.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSysInfo>
#include <QUrl>

#include "app/home/home_page.hpp"
#include "app/session/lan_controller.hpp"
#include "app/server/server_client.hpp"
#include "app/settings/settings_page.hpp"
#include "app/testing/app_harness.hpp"
#include "app/testing/server_app.hpp"
#include "app/testing/server_control.hpp"
#include "remote/common/text.hpp"

namespace app {
namespace {

using testing::AppHarness;
using testing::run_until;

constexpr const char* kTest = "server_dialog_test";

using testing::ServerEnvironment;

// The app in server mode with the screens' handles of the server dialog.
struct ServerApp : testing::ServerModeApp {
    using ServerModeApp::ServerModeApp;

    ServerDialog* dialog() const { return app->find<ServerDialog>(QStringLiteral("serverDialog")); }
    QPushButton* stateButton() const { return app->find<QPushButton>(QStringLiteral("serverStateButton")); }
    QPushButton* action(const char* name) const {
        return dialog() != nullptr ? dialog()->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
    }
    std::string message() const {
        auto* label = dialog() != nullptr ? dialog()->findChild<QLabel*>(QStringLiteral("serverMessage")) : nullptr;
        return label != nullptr && label->isVisible() ? label->text().toStdString() : "";
    }
    void press(const char* name) {
        QPushButton* found = action(name);
        ASSERT_NE(found, nullptr) << name;
        ASSERT_TRUE(found->isEnabled()) << name;
        found->click();
        app->settle();
    }
    ServerDialog* open() {
        EXPECT_TRUE(stateButton()->isVisible());
        EXPECT_TRUE(stateButton()->isEnabled());
        stateButton()->click();
        app->settle();
        return dialog();
    }
    // The dialog's step has ended.
    bool settled() {
        const bool done = run_until([&] { return dialog() == nullptr || !dialog()->busy(); });
        app->settle();
        return done;
    }
};

TEST(ServerDialogTest, SigningInAndRegisteringConnectsThisPc) {
    ServerEnvironment env(ZERAV_TEST_SERVER);
    ServerApp s(env);
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.stateButton()->text().toStdString(), "Talvo 로그인 필요");
    ServerDialog* dialog = s.open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->deviceName()->text(), cutCodePoints(QSysInfo::machineHostName(), 64));
    // The server as it was set up: address and port.
    const QUrl server(QString::fromStdString(env.server.server()));
    ASSERT_GT(server.port(), 0);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("serverHost"))->text().toStdString(),
              "127.0.0.1:" + std::to_string(server.port()));

    // 64 code points fit, a 65th cannot be typed.
    QLineEdit* edit = dialog->deviceName()->edit();
    edit->setText(QString(64, QChar('a')));
    edit->setFocus();
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, QStringLiteral("b"));
    QCoreApplication::sendEvent(edit, &typed);
    EXPECT_EQ(edit->text(), QString(64, QChar('a')));

    // "기기 등록" before the sign-in cannot be pressed, and the dialog says
    // why and that the way to sign in is right here, not on another screen.
    const auto note = [&] {
        auto* label = s.dialog()->findChild<QLabel*>(QStringLiteral("serverRegisterNote"));
        return label != nullptr && label->isVisible() ? label->text().toStdString() : "";
    };
    const std::string signInHere = "Talvo 로그인이 필요합니다. 아래의 “Talvo 로그인”을 눌러 로그인해 주세요.";
    edit->setText(QStringLiteral("책상 PC"));
    EXPECT_FALSE(s.action("serverRegister")->isEnabled());
    EXPECT_EQ(s.action("serverRegister")->toolTip().toStdString(), signInHere);
    EXPECT_EQ(note(), signInHere);
    EXPECT_EQ(s.message(), "");
    s.app->screenshot(kTest, "signed-out");

    // "재연결" before the sign-in says why nothing connects, and asks nothing
    // of the server.
    const std::size_t signedOut = s.requests();
    s.press("serverReconnect");
    ASSERT_TRUE(s.settled());
    ASSERT_EQ(s.dialog(), dialog);
    EXPECT_EQ(s.message(), "Talvo 로그인이 필요합니다. 아래의 “Talvo 로그인”을 눌러 로그인해 주세요.");
    EXPECT_EQ(s.requests(), signedOut);
    s.app->screenshot(kTest, "reconnect-signed-out");

    // Signing in on an unregistered device keeps the dialog open.
    s.press("serverSignIn");
    EXPECT_TRUE(dialog->signingIn());
    EXPECT_EQ(s.action("serverSignIn")->text().toStdString(), "로그인 취소");
    EXPECT_FALSE(s.action("serverRegister")->isEnabled());
    ASSERT_TRUE(s.settled());
    ASSERT_EQ(s.dialog(), dialog);
    EXPECT_EQ(s.message(), "Talvo 로그인 완료. 이 PC를 등록해 주세요.");
    EXPECT_EQ(s.action("serverSignIn")->text().toStdString(), "Talvo 로그인");
    EXPECT_TRUE(s.action("serverRegister")->isEnabled());
    EXPECT_EQ(note(), "");
    s.app->screenshot(kTest, "signed-in");

    // A blank name is refused before any request.
    const std::size_t before = s.requests();
    dialog->deviceName()->setText(QStringLiteral("   "));
    s.press("serverRegister");
    ASSERT_TRUE(s.settled());
    EXPECT_EQ(s.message(), "Talvo 로그인과 기기 이름을 확인해 주세요.");
    EXPECT_EQ(s.requests(), before);

    // "기기 등록" registers, connects and closes the dialog.
    dialog->deviceName()->setText(QStringLiteral("  책상 PC "));
    s.press("serverRegister");
    if (s.dialog() != nullptr) {
        EXPECT_EQ(s.action("serverRegister")->text().toStdString(), "연결 중…");
        EXPECT_FALSE(s.action("serverClose")->isEnabled());
        EXPECT_FALSE(s.action("serverReconnect")->isEnabled());
    }
    ASSERT_TRUE(run_until([&] { return s.dialog() == nullptr; })) << s.message();
    ASSERT_TRUE(run_until([&] { return s.server().state() == "online"; })) << s.server().state();
    s.app->poll();
    EXPECT_EQ(s.stateButton()->text().toStdString(), "서버 연결됨");
    const auto registration = testing::serverLog(env.server.server(), "/api/device/register");
    ASSERT_EQ(registration.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(registration[0]["body"].get<std::string>())["name"], "책상 PC");
    s.app->screenshot(kTest, "online");

    // Online, both "기기 등록" and "재연결" close the dialog at once.
    const std::size_t online = s.requests();
    for (const char* name : {"serverRegister", "serverReconnect"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(s.open(), nullptr);
        s.press(name);
        ASSERT_TRUE(run_until([&] { return s.dialog() == nullptr; }));
    }
    EXPECT_EQ(s.requests(), online);

    // The settings' server card follows the state and opens the dialog.
    s.app->home()->openSettings();
    s.app->settle();
    s.app->home()->settingsPage()->select(Section::connection);
    s.app->settle();
    auto* card = s.app->find<QWidget>(QStringLiteral("serverCard"));
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(s.app->find<QLabel>(QStringLiteral("serverCardLabel"))->text().toStdString(), "서버 연결됨");
    s.app->find<QPushButton>(QStringLiteral("serverCardOpen"))->click();
    s.app->settle();
    EXPECT_NE(s.dialog(), nullptr);
    s.app->screenshot(kTest, "settings-card");
}

// Without a sign-in the server gives no code: the home screen says what is
// missing and what to do, and opens the place to do it; once signed in and
// online the line is gone.
TEST(ServerDialogTest, TheHomeScreenSaysThatTheSignInIsMissing) {
    ServerEnvironment env(ZERAV_TEST_SERVER);
    ServerApp s(env);
    ASSERT_TRUE(s.start());
    auto* row = s.app->find<QWidget>(QStringLiteral("signInRow"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isVisible());
    EXPECT_EQ(s.app->find<QLabel>(QStringLiteral("signInNeeded"))->text().toStdString(),
              "Talvo 로그인이 필요합니다. 서버 연결 화면에서 로그인해 주세요.");
    EXPECT_EQ(s.app->find<QLabel>(QStringLiteral("localCode"))->text().toStdString(), "접속 코드 준비 중");
    EXPECT_FALSE(s.app->find<QPushButton>(QStringLiteral("connectCode"))->isEnabled());
    s.app->screenshot(kTest, "home-signed-out");
    auto* open = s.app->find<QPushButton>(QStringLiteral("openServerConnection"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text().toStdString(), "서버 연결");
    open->click();
    s.app->settle();
    ASSERT_NE(s.dialog(), nullptr);
    s.press("serverClose");
    ASSERT_TRUE(run_until([&] { return s.dialog() == nullptr; }));

    ASSERT_TRUE(s.registerDevice("책상 PC"));
    s.app->settle();
    EXPECT_FALSE(row->isVisible());
    EXPECT_TRUE(s.app->find<QPushButton>(QStringLiteral("connectCode"))->isEnabled());
}

// Given the server address alone, the sign-in goes to the issuer that the
// server serves; where nobody listens there, the message names that address
// and says that it refused the connection.
TEST(ServerDialogTest, WithTheServerAddressAloneTheSignInUsesTheServersIssuer) {
    ServerEnvironment env(ZERAV_TEST_SERVER);
    {
        ServerApp s(env, true, {}, AppSettings{env.server.server(), ""});
        ASSERT_TRUE(s.start());
        ASSERT_NE(s.open(), nullptr);
        s.press("serverSignIn");
        ASSERT_TRUE(s.settled());
        EXPECT_EQ(s.message(), "Talvo 로그인 완료. 이 PC를 등록해 주세요.");
        EXPECT_EQ(s.requests("/issuer/.well-known/openid-configuration"), 1u);
    }

    // The server's port is held bound, without listening, so that nothing
    // else takes it meanwhile.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    {
        ServerApp s(env, false, {}, AppSettings{"http://" + closed, ""});
        ASSERT_TRUE(s.start());
        ASSERT_NE(s.open(), nullptr);
        s.press("serverSignIn");
        ASSERT_TRUE(s.settled());
        EXPECT_EQ(s.message(), "인증 서버 연결 단계에서 로그인을 완료하지 못했습니다. " + closed +
                                   "의 인증 서버가 연결을 거부했습니다. 잠시 후 다시 시도해 주세요.");
        s.app->screenshot(kTest, "sign-in-refused");
    }
    ::close(holder);
}

TEST(ServerDialogTest, ASignInCanBeCancelledOrClosed) {
    ServerEnvironment env(ZERAV_TEST_SERVER);
    ServerApp s(env, false);
    ASSERT_TRUE(s.start());
    ASSERT_NE(s.open(), nullptr);
    s.press("serverSignIn");
    // In the browser step: the redirect never comes.
    ASSERT_TRUE(run_until(
        [&] { return s.server().signingIn() && s.requests("/issuer/.well-known/openid-configuration") == 1; }));
    s.app->settle();
    EXPECT_TRUE(s.action("serverClose")->isEnabled());
    s.app->screenshot(kTest, "signing-in");
    s.press("serverSignIn");
    ASSERT_TRUE(s.settled());
    EXPECT_EQ(s.message(), "Talvo 로그인을 취소했습니다.");
    EXPECT_FALSE(s.server().signingIn());
    s.app->screenshot(kTest, "cancelled");

    // "닫기" during a sign-in closes once the sign-in has settled.
    s.press("serverSignIn");
    ASSERT_TRUE(run_until([&] { return s.server().signingIn(); }));
    ASSERT_TRUE(s.dialog()->signingIn());
    s.press("serverClose");
    ASSERT_TRUE(run_until([&] { return s.dialog() == nullptr; }));
    EXPECT_FALSE(s.server().signingIn());
    EXPECT_FALSE(s.controller().server().busy());
}

TEST(ServerDialogTest, AReconnectionLeavesARejectedDeviceRejected) {
    ServerEnvironment env(ZERAV_TEST_SERVER);
    const std::filesystem::path kept = env.folder.path / "kept-profile";
    std::string code;
    {
        ServerApp first(env);
        ASSERT_TRUE(first.start());
        ASSERT_NE(first.open(), nullptr);
        first.press("serverSignIn");
        ASSERT_TRUE(first.settled());
        first.dialog()->deviceName()->setText(QStringLiteral("책상 PC"));
        first.press("serverRegister");
        ASSERT_TRUE(run_until([&] { return first.server().state() == "online"; }));
        code = first.server().code();
        std::filesystem::copy(first.app->profile(), kept, std::filesystem::copy_options::recursive);
    }
    // The same PC starts again, signed in and registered; the server now
    // refuses its device authentication.
    testing::serverControl(
        env.server.server(), "fault",
        {{"path", "/api/device/auth"}, {"status", 403}, {"body", R"({"detail":"device rejected"})"}});
    ServerApp again(env, true, kept);
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(run_until([&] { return again.server().state() == "auth_rejected"; })) << again.server().state();
    again.app->poll();
    EXPECT_EQ(again.server().code(), code);
    EXPECT_EQ(again.stateButton()->text().toStdString(), "기기 인증 필요");
    const std::size_t auths = again.requests("/api/device/auth");
    ASSERT_NE(again.open(), nullptr);
    again.press("serverReconnect");
    ASSERT_TRUE(run_until([&] { return again.dialog() == nullptr; }));
    again.app->poll();
    EXPECT_EQ(again.server().state(), "auth_rejected");
    EXPECT_EQ(again.stateButton()->text().toStdString(), "기기 인증 필요");
    EXPECT_EQ(again.requests("/api/device/auth"), auths);
    again.app->screenshot(kTest, "rejected");
}

}  // namespace
}  // namespace app
