// test-labels: unit
// The home screen, on the app run in-process against a FakeRunner with a
// real device library file in a temporary profile folder.
#include "app/home/home_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <QAction>
#include <QGuiApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyleHints>
#include <QToolButton>

#include "app/session/lan_controller.hpp"
#include "app/stores/device_library.hpp"
#include "app/home/device_tile.hpp"
#include "app/core/json_value.hpp"
#include "app/testing/app_harness.hpp"
#include "app/ui/widget_kit.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/wallpaper_cache.hpp"

namespace app {
namespace {

using testing::AppHarness;
using testing::FakeRunner;
using testing::recentDevice;

constexpr const char* kTest = "home_page_test";
constexpr const char* kPeer = "ABCDEFGHIJKLMNOPQRSTUVWXYA";
constexpr const char* kOther = "234567ABCDEFGHIJKLMNOPQRSQ";

// An app whose runner listens with this PC's code and reports the profile.
struct ListeningApp : AppHarness {
    explicit ListeningApp(std::vector<std::string> arguments = {}) : AppHarness(std::move(arguments)) {
        status()["localCode"] = "123456789";
        status()["listening"] = true;
        start();
        poll();
    }

    void setRecent(std::vector<toolkit::EncodableMap> entries) {
        toolkit::EncodableList list;
        for (auto& entry : entries) list.emplace_back(std::move(entry));
        status()["recentDevices"] = std::move(list);
        poll();
    }

    void click(const char* name) {
        auto* button = find<QAbstractButton>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
        settle();
    }

    // Opens the tile's device menu and chooses an item.
    void deviceMenu(const std::string& code, const char* value) {
        auto* button = find<QToolButton>(QString::fromStdString("deviceMenu-" + code));
        ASSERT_NE(button, nullptr);
        button->click();
        auto* menu = button->findChild<QMenu*>(QStringLiteral("deviceMenuPopup"));
        ASSERT_NE(menu, nullptr);
        menu->findChild<QAction*>(QString::fromLatin1(value))->trigger();
        menu->close();
        settle();
    }

    void appMenu(const char* value) {
        auto* button = find<QToolButton>(QStringLiteral("appMenu"));
        button->click();
        auto* menu = button->findChild<QMenu*>(QStringLiteral("appMenuPopup"));
        ASSERT_NE(menu, nullptr);
        menu->findChild<QAction*>(QString::fromLatin1(value))->trigger();
        menu->close();
        settle();
    }

    std::string text(const char* name) const {
        auto* label = find<QLabel>(QString::fromLatin1(name));
        return label != nullptr ? label->text().toStdString() : "<none>";
    }
    bool shown(const char* name) const {
        auto* widget = find<QWidget>(QString::fromLatin1(name));
        return widget != nullptr && widget->isVisible();
    }

    Json libraryFile() const {
        std::ifstream in(profile() / "device-library.json");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return parseJson(text);
    }
};

std::vector<std::string> sentCodes(const FakeRunner& runner) {
    std::vector<std::string> codes;
    for (const auto& call : runner.callsOf("connectCode")) {
        codes.push_back(call.arguments.get<toolkit::EncodableMap>().at("code").get<std::string>());
    }
    return codes;
}

TEST(HomePageTest, TypedCodesAreNormalisedOrRefused) {
    struct Case {
        const char* typed;
        const char* sent;  // nullptr: refused
    };
    const std::vector<Case> cases = {
        {"123456789", "123456789"},
        {"123 456 789", "123456789"},
        {"123-456-789", "123456789"},
        {"123\u3000456\u3000789", "123456789"},
        {"  123456789\u00A0 ", "123456789"},
        {"abcde-fghij-klmno-pqrst-uvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"023456789", nullptr},
        {"12345678", nullptr},
        {"1234567890", nullptr},
        {"123\u2013456\u2013789", nullptr},  // an en dash is no dash
        {"ABCDE0GHIJKLMNOPQRSTUVWXYZ", nullptr},
        {"ABCDEFGH1JKLMNOPQRSTUVWXYZ", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY8", nullptr},
        {"9BCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ListeningApp app;
        app.find<QLineEdit>("targetCode")->setText(QString::fromUtf8(c.typed));
        app.click("connectCode");
        if (c.sent != nullptr) {
            EXPECT_EQ(sentCodes(app.runner()), std::vector<std::string>{c.sent});
            EXPECT_FALSE(app.shown("codeError"));
        } else {
            EXPECT_TRUE(sentCodes(app.runner()).empty());
            EXPECT_TRUE(app.shown("codeError"));
            EXPECT_EQ(app.text("codeError"), kRefusedCodeText);
        }
    }
}

TEST(HomePageTest, EnterInTheFieldConnectsWithItsWholeText) {
    ListeningApp app;
    auto* field = app.find<QLineEdit>("targetCode");
    field->setText(QStringLiteral("987 654 321"));
    field->setCursorPosition(2);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(field, &enter);
    app.settle();
    EXPECT_EQ(sentCodes(app.runner()), std::vector<std::string>{"987654321"});
}

TEST(HomePageTest, DisplayCodesAreGroupedByLength) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"123456789", "123 456 789"},
        {"abcdefghijklmnopqrstuvwxyz", "ABCDE-FGHIJ-KLMNO-PQRST-UVWXYZ"},
        {"12345-67890", "1234567890"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayDeviceCode(QString::fromUtf8(c.text)).toStdString(), c.shown) << c.text;
    }
}

TEST(HomePageTest, OwnCodeCopyButtonAndStatusDotFollowTheStatus) {
    struct Case {
        const char* name;
        const char* localCode;
        bool listening;
        const char* phase;
        const char* shown;
        bool copyEnabled;
        const char* dot;
        bool green;
    };
    const std::vector<Case> cases = {
        {"empty", "", false, "idle", "접속 코드 준비 중", false, "연결 준비 중", false},
        {"listening", "123456789", true, "listening", "123 456 789", true, "연결 요청 대기 중", true},
        {"hosting", "123456789", false, "active", "123 456 789", true, "화면 공유 중", true},
        {"long code", kPeer, false, "idle", "ABCDE-FGHIJ-KLMNO-PQRST-UVWXYA", true, "연결 준비 중", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningApp app;
        app.status()["localCode"] = c.localCode;
        app.status()["listening"] = c.listening;
        app.status()["phase"] = c.phase;
        app.poll();
        EXPECT_EQ(app.text("localCode"), c.shown);
        EXPECT_EQ(app.find<QToolButton>("copyLocalCode")->isEnabled(), c.copyEnabled);
        auto* dot = app.find<QLabel>("localStatusDot");
        EXPECT_EQ(dot->toolTip().toStdString(), c.dot);
        EXPECT_EQ(dot->property("active").toBool(), c.green);
    }
}

TEST(HomePageTest, HostPanelShowsTheSessionAndDisablesItsButtonsWhileACommandRuns) {
    ListeningApp app;
    EXPECT_FALSE(app.shown("hostPanel"));
    app.status()["phase"] = "active";
    app.status()["role"] = "host";
    app.status()["listening"] = false;
    app.status()["peerCode"] = "987654321";
    app.status()["canRevokeControl"] = true;
    for (const bool granted : {false, true}) {
        app.status()["controlGranted"] = granted;
        app.poll();
        ASSERT_TRUE(app.shown("hostPanel"));
        EXPECT_EQ(app.text("hostTitle"), "이 PC의 화면을 공유하고 있습니다 · 987 654 321");
        EXPECT_EQ(app.text("hostControl"),
                  granted ? "화면 보기와 키보드·마우스 제어가 허용되어 있습니다." : "화면 보기만 허용되어 있습니다.");
    }
    app.screenshot(kTest, "host_panel");
    EXPECT_FALSE(app.find<QLineEdit>("targetCode")->isEnabled());

    app.runner().script("remote.lan_media", "revokeControl", FakeRunner::Reply::hold());
    app.click("revokeControl");
    app.poll(2);
    EXPECT_EQ(app.runner().held("revokeControl"), 1u);
    EXPECT_FALSE(app.find<QPushButton>("revokeControl")->isEnabled());
    EXPECT_FALSE(app.find<QPushButton>("stopLan")->isEnabled());
    app.runner().release("revokeControl");
    app.settle();
    EXPECT_TRUE(app.find<QPushButton>("revokeControl")->isEnabled());
    EXPECT_TRUE(app.find<QPushButton>("stopLan")->isEnabled());
    app.status()["canRevokeControl"] = false;
    app.poll();
    EXPECT_FALSE(app.find<QPushButton>("revokeControl")->isEnabled());
}

TEST(HomePageTest, HostPanelSaysWhyControlEnded) {
    const std::string liveness = "입력 상태 확인이 끊겼거나 사용자 데스크톱이 바뀌어 제어를 중단했습니다.";
    struct Case {
        const char* name;
        bool granted;
        std::string inputError;
        std::string shown;  // empty: the line is hidden
    };
    const std::vector<Case> cases = {
        {"ended by the liveness rule", false, liveness, liveness},
        {"view only from the start", false, "", ""},
        {"granted again: the old reason is no longer the state", true, liveness, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningApp app;
        app.status()["phase"] = "active";
        app.status()["role"] = "host";
        app.status()["listening"] = false;
        app.status()["controlGranted"] = c.granted;
        app.status()["inputError"] = c.inputError;
        app.poll();
        ASSERT_TRUE(app.shown("hostPanel"));
        EXPECT_EQ(app.shown("hostControlEnded"), !c.shown.empty());
        if (!c.shown.empty()) {
            EXPECT_EQ(app.text("hostControl"), "화면 보기만 허용되어 있습니다.");
            EXPECT_EQ(app.text("hostControlEnded"), c.shown);
        }
    }
}

// Control taken back in a session that permits it: the card says what the
// session permits, and that control was taken back (with the session's
// reason when it gave one).
TEST(HomePageTest, HostPanelSaysWhatTheSessionPermitsAfterControlWasTakenBack) {
    const std::string liveness = "입력 상태 확인이 끊겼거나 사용자 데스크톱이 바뀌어 제어를 중단했습니다.";
    const std::string both = "화면 보기와 키보드·마우스 제어가 허용되어 있습니다.";
    const std::string viewOnly = "화면 보기만 허용되어 있습니다.";
    struct Poll {
        const char* requestId;
        bool granted, permitted;
        std::string inputError;
    };
    struct Case {
        const char* name;
        std::vector<Poll> polls;
        std::string control;
        std::string ended;  // empty: the line is hidden
        bool error;         // the line in the error colour
    };
    const std::vector<Case> cases = {
        {"the viewer's input stopped", {{"A", true, true, ""}, {"A", false, true, liveness}}, both, liveness, true},
        {"the hotkey", {{"A", true, true, ""}, {"A", false, true, ""}}, both, kControlTakenBackText, false},
        {"a granted control request of a view-only session, taken back",
         {{"A", false, false, ""}, {"A", true, false, ""}, {"A", false, false, ""}},
         viewOnly,
         kControlTakenBackText,
         false},
        {"control of the last session", {{"A", true, true, ""}, {"B", false, false, ""}}, viewOnly, "", false},
        {"held", {{"A", true, true, ""}}, both, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningApp app;
        app.status()["phase"] = "active";
        app.status()["role"] = "host";
        app.status()["listening"] = false;
        for (const Poll& p : c.polls) {
            app.status()["requestId"] = p.requestId;
            app.status()["controlGranted"] = p.granted;
            app.status()["controlPermitted"] = p.permitted;
            app.status()["canRevokeControl"] = p.granted;
            app.status()["inputError"] = p.inputError;
            app.poll();
        }
        ASSERT_TRUE(app.shown("hostPanel"));
        EXPECT_EQ(app.text("hostControl"), c.control);
        EXPECT_EQ(app.shown("hostControlEnded"), !c.ended.empty());
        if (!c.ended.empty()) {
            EXPECT_EQ(app.text("hostControlEnded"), c.ended);
            EXPECT_EQ(app.find<QLabel>("hostControlEnded")->property("error").toBool(), c.error);
        }
    }
}

// "제어 중단" and the hotkey line stand on the host's card only while there
// is control to end.
TEST(HomePageTest, HostPanelOffersToEndControlOnlyWhileThereIsControl) {
    struct Case {
        const char* name;
        bool granted, canRevoke;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"view only", false, false, false},
        {"control granted", true, true, true},
        {"a control request in the prompt", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningApp app;
        app.status()["phase"] = "active";
        app.status()["role"] = "host";
        app.status()["listening"] = false;
        app.status()["controlGranted"] = c.granted;
        app.status()["canRevokeControl"] = c.canRevoke;
        app.poll();
        ASSERT_TRUE(app.shown("hostPanel"));
        EXPECT_EQ(app.shown("revokeControl"), c.shown);
        EXPECT_EQ(app.shown("hostHotkey"), c.shown);
        EXPECT_TRUE(app.shown("stopLan"));
    }
}

// Why the last session ended goes with the next attempt, also one whose code
// the app refuses; what was said of a refused code goes once another code is
// typed.
TEST(HomePageTest, ANewAttemptReplacesTheLastSessionsEndAndTypingReplacesTheRefusal) {
    ListeningApp app;
    app.status()["phase"] = "connecting";
    app.status()["role"] = "viewer";
    app.status()["listening"] = false;
    app.poll();
    app.status()["phase"] = "closed";
    app.status()["coreReason"] = 15;
    app.poll();
    // The runner listens again.
    app.status()["phase"] = "listening";
    app.status()["role"] = "host";
    app.status()["listening"] = true;
    app.poll();
    ASSERT_TRUE(app.shown("sessionEnd"));
    EXPECT_EQ(app.text("sessionEnd"), kConnectionLostText);

    auto* field = app.find<QLineEdit>("targetCode");
    field->setText(QStringLiteral("12345"));
    app.click("connectCode");
    EXPECT_TRUE(app.shown("codeError"));
    EXPECT_FALSE(app.shown("sessionEnd"));
    app.poll();
    EXPECT_FALSE(app.shown("sessionEnd"));

    field->setFocus();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_6, Qt::NoModifier, QStringLiteral("6"));
    QApplication::sendEvent(field, &key);
    app.settle();
    EXPECT_EQ(field->text(), QStringLiteral("123456"));
    EXPECT_FALSE(app.shown("codeError"));
    EXPECT_TRUE(sentCodes(app.runner()).empty());
}

// One error at a time under the code field, and typing takes away whatever
// error is shown: the last attempt's (a code that names no PC) and the
// refusal of a code that is none. An error that comes later is shown.
TEST(HomePageTest, TypingTakesAwayTheErrorShownAndARefusalReplacesIt) {
    const std::string notFound =
        "이 코드의 PC를 같은 내부망에서 찾지 못했습니다. 상대 앱과 네트워크 연결을 확인해 주세요.";
    struct Case {
        const char* name;
        bool refuseFirst;  // "연결" with a code that is none, before typing
    };
    const std::vector<Case> cases = {{"typing at once", false}, {"a refused code, then typing", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListeningApp app;
        // The runner listens again and keeps the failed attempt's reason.
        app.status()["error"] = notFound;
        app.poll();
        ASSERT_TRUE(app.shown("lanError"));
        EXPECT_EQ(app.text("lanError"), notFound);

        auto* field = app.find<QLineEdit>("targetCode");
        field->setFocus();
        if (c.refuseFirst) {
            field->setText(QStringLiteral("12345"));
            app.click("connectCode");
            EXPECT_TRUE(app.shown("codeError"));
            EXPECT_FALSE(app.shown("lanError"));
            app.poll();
            EXPECT_TRUE(app.shown("codeError"));
            EXPECT_FALSE(app.shown("lanError"));
        }
        QKeyEvent key(QEvent::KeyPress, Qt::Key_6, Qt::NoModifier, QStringLiteral("6"));
        QApplication::sendEvent(field, &key);
        app.settle();
        app.poll();
        EXPECT_FALSE(app.shown("codeError"));
        EXPECT_FALSE(app.shown("lanError"));

        // A refusal, then another error: the later one stands alone.
        field->setText(QStringLiteral("12345"));
        app.click("connectCode");
        ASSERT_TRUE(app.shown("codeError"));
        app.status()["error"] = "Peer closed LAN signaling";
        app.poll();
        EXPECT_TRUE(app.shown("lanError"));
        EXPECT_FALSE(app.shown("codeError"));
        EXPECT_TRUE(sentCodes(app.runner()).empty());
    }
}

TEST(HomePageTest, ListAndGridFavouritesAndTileNames) {
    ListeningApp app;
    app.setRecent({recentDevice(kPeer, "111222333", 1'700'000'000), recentDevice(kOther, "444555666", 1'700'000'000)});
    ASSERT_NE(app.find("deviceGrid"), nullptr);
    EXPECT_EQ(app.find("deviceList"), nullptr);
    EXPECT_FALSE(app.shown("emptyDevices"));
    // Without alias the name is the display code.
    auto* peerCard = app.find<DeviceTile>(QStringLiteral("card-") + kPeer);
    ASSERT_NE(peerCard, nullptr);
    EXPECT_EQ(peerCard->findChild<QLabel*>("deviceName")->property("fullName").toString().toStdString(), "111 222 333");
    app.screenshot(kTest, "grid");

    app.click("listView");
    app.poll();
    EXPECT_TRUE(app.libraryFile()["listView"].get<bool>());
    ASSERT_NE(app.find("deviceList"), nullptr);
    EXPECT_EQ(app.find("deviceGrid"), nullptr);
    ASSERT_NE(app.find<DeviceTile>(QStringLiteral("recent-") + kPeer), nullptr);
    app.screenshot(kTest, "list");

    // Favourites: none yet, then the one marked.
    app.click("favoritesTab");
    EXPECT_TRUE(app.shown("emptyDevices"));
    EXPECT_EQ(app.text("emptyDevices"), "즐겨찾기에 추가한 기기가 없습니다.");
    app.click("recentTab");
    app.deviceMenu(kOther, "favorite");
    app.poll();
    EXPECT_TRUE(app.libraryFile()["devices"][kOther]["favorite"].get<bool>());
    app.click("favoritesTab");
    EXPECT_FALSE(app.shown("emptyDevices"));
    EXPECT_EQ(app.find(QStringLiteral("recent-") + kPeer), nullptr);
    EXPECT_NE(app.find(QStringLiteral("recent-") + kOther), nullptr);
    EXPECT_TRUE(app.find(QStringLiteral("recent-") + kOther)->findChild<QLabel*>("favoriteStar")->isVisible());

    app.click("gridView");
    app.poll();
    EXPECT_FALSE(app.libraryFile()["listView"].get<bool>());
    app.click("recentTab");
    app.setRecent({});
    EXPECT_EQ(app.text("emptyDevices"), "아직 연결한 기기가 없습니다. 상대 PC의 코드를 입력해 시작하세요.");
}

TEST(HomePageTest, LastConnectedIsTheLocalDate) {
    struct Case {
        const char* zone;
        const char* date;
    };
    const char* saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    for (const auto& c : std::vector<Case>{{"Asia/Seoul", "1970.01.01"}, {"America/Los_Angeles", "1969.12.31"}}) {
        SCOPED_TRACE(c.zone);
        setenv("TZ", c.zone, 1);
        tzset();
        ListeningApp app;
        app.click("listView");
        app.setRecent({recentDevice(kPeer, "111222333", 0)});
        auto* tile = app.find<DeviceTile>(QStringLiteral("recent-") + kPeer);
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->findChild<QLabel*>("lastConnected")->text().toStdString(), c.date);
    }
    saved != nullptr ? setenv("TZ", before.c_str(), 1) : unsetenv("TZ");
    tzset();
}

// U+1F600, one code point, two UTF-16 units.
QString astral(int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += QString::fromUcs4(U"\U0001F600", 1);
    return text;
}

void typeText(QWidget* target, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
}

TEST(HomePageTest, RenameKeepsSixtyFourAstralCharactersAndReportsTheLibrarysRefusal) {
    ListeningApp app;
    app.click("listView");
    app.setRecent({recentDevice(kPeer, "111222333", 1'700'000'000)});
    const auto name = [&] {
        return app.find<DeviceTile>(QStringLiteral("recent-") + kPeer)
            ->findChild<QLabel*>("deviceName")
            ->property("fullName")
            .toString();
    };

    app.deviceMenu(kPeer, "rename");
    auto* field = app.find<QLineEdit>("deviceAlias");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->placeholderText().toStdString(), "111 222 333");
    app.screenshot(kTest, "rename_dialog");
    for (int i = 0; i < 65; ++i) typeText(field, astral(1));
    EXPECT_EQ(field->text(), astral(64));
    app.click("saveAlias");
    app.poll();
    EXPECT_EQ(name(), astral(64));
    EXPECT_EQ(QString::fromStdString(app.libraryFile()["devices"][kPeer]["alias"].get<std::string>()), astral(64));

    // A tab between two words: the library refuses it, the error row says so.
    app.deviceMenu(kPeer, "rename");
    field = app.find<QLineEdit>("deviceAlias");
    EXPECT_EQ(field->text(), astral(64));
    field->setText(QStringLiteral("Desk\tTop"));
    app.click("saveAlias");

    app.poll();
    EXPECT_EQ(app.text("lanError"), library_text::kBadAlias);
    EXPECT_EQ(name(), astral(64));
    app.screenshot(kTest, "error_row");

    // Blank clears the alias: the display code again.
    app.deviceMenu(kPeer, "rename");
    app.find<QLineEdit>("deviceAlias")->setText(QStringLiteral("   "));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(app.find<QLineEdit>("deviceAlias"), &enter);
    app.settle();
    app.poll();
    EXPECT_EQ(name().toStdString(), "111 222 333");
    EXPECT_EQ(app.find("renameDialog"), nullptr);
}

TEST(HomePageTest, ForgetSendsForgetDeviceAndTheLibraryDropsTheDevice) {
    ListeningApp app;
    app.setRecent({recentDevice(kPeer, "111222333", 1'700'000'000), recentDevice(kOther, "444555666", 1'700'000'000)});
    app.deviceMenu(kPeer, "favorite");
    app.poll();
    ASSERT_TRUE(app.libraryFile()["devices"].contains(kPeer));

    // The runner drops the device from its recent devices.
    app.runner().handle(
        "remote.lan_media", "forgetDevice", [&](const toolkit::EncodableValue&, toolkit::MethodResult result) {
            app.status()["recentDevices"] = toolkit::EncodableList{recentDevice(kOther, "444555666", 1'700'000'000)};
            result.success();
        });
    app.deviceMenu(kPeer, "forget");
    const auto calls = app.runner().callsOf("forgetDevice");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments.get<toolkit::EncodableMap>().at("code").get<std::string>(), kPeer);
    app.poll();
    EXPECT_FALSE(app.libraryFile()["devices"].contains(kPeer));
    EXPECT_EQ(app.find(QStringLiteral("card-") + kPeer), nullptr);
}

// A device thumbnail: the fixed header and a diagonal gradient.
std::vector<std::uint8_t> thumbnail() {
    std::vector<std::uint8_t> bytes(remote::identity::kThumbnailHeader.begin(),
                                    remote::identity::kThumbnailHeader.end());
    for (std::uint32_t y = 0; y < remote::identity::kThumbnailHeight; ++y) {
        for (std::uint32_t x = 0; x < remote::identity::kThumbnailWidth; ++x) {
            bytes.push_back(static_cast<std::uint8_t>(x + y));
            bytes.push_back(static_cast<std::uint8_t>(x));
            bytes.push_back(static_cast<std::uint8_t>(y * 2));
        }
    }
    return bytes;
}

// Counts the reads of the file reader while it lives.
class CountingReader {
public:
    CountingReader() {
        DeviceWallpaper::setReader([this](const QString& path, auto done) {
            ++reads_;
            DeviceWallpaper::fileReader()(path, std::move(done));
        });
    }
    ~CountingReader() { DeviceWallpaper::setReader({}); }
    int reads() const { return reads_; }

private:
    int reads_ = 0;
};

TEST(HomePageTest, ACachedWallpaperIsReadOncePerRevision) {
    CountingReader reader;
    ListeningApp app;
    remote::identity::WallpaperCache cache(app.profile());
    cache.store(kPeer, thumbnail());
    const std::string path = cache.path(kPeer).string();
    const std::string numeric = remote::identity::numeric_code(kPeer);
    app.setRecent({recentDevice(kPeer, numeric, 1'700'000'000, path, 1)});
    auto* wallpaper = app.find(QStringLiteral("recent-") + kPeer)->findChild<DeviceWallpaper*>();
    ASSERT_NE(wallpaper, nullptr);
    ASSERT_TRUE(testing::run_until([&] { return !wallpaper->image().isNull(); }));
    EXPECT_EQ(wallpaper->image().size(), QSize(160, 100));
    EXPECT_EQ(wallpaper->toolTip(), QString());
    app.poll(20);
    EXPECT_EQ(reader.reads(), 1);
    app.setRecent({recentDevice(kPeer, numeric, 1'700'000'000, path, 2)});
    EXPECT_EQ(reader.reads(), 2);
    ASSERT_TRUE(testing::run_until([&] { return !wallpaper->image().isNull(); }));
    app.screenshot(kTest, "wallpaper");
}

TEST(HomePageTest, WallpapersThatCannotBeReadOrDecodedShowWhy) {
    ListeningApp app;
    const auto large = app.profile() / "large.bmp";
    const auto corrupt = app.profile() / "corrupt.bmp";
    std::ofstream(large, std::ios::binary) << std::string(2 << 20, 'x');
    std::ofstream(corrupt, std::ios::binary) << std::string(48054, '\x7f');
    app.setRecent({recentDevice(kPeer, "111222333", 1, large.string(), 1),
                   recentDevice(kOther, "444555666", 1, corrupt.string(), 1),
                   recentDevice("ZZZZZZZZZZZZZZZZZZZZZZZZZZ", "777888999", 1)});
    const auto tip = [&](const std::string& code) {
        return app.find(QString::fromStdString("recent-" + code))->findChild<DeviceWallpaper*>()->toolTip();
    };
    ASSERT_TRUE(testing::run_until(
        [&] { return tip(kPeer) != DeviceWallpaper::kLoadingText && tip(kOther) != DeviceWallpaper::kLoadingText; }));
    EXPECT_EQ(tip(kPeer), QString::fromUtf8(DeviceWallpaper::kReadFailedText));
    EXPECT_EQ(tip(kOther), QString::fromUtf8(DeviceWallpaper::kDecodeFailedText));
    EXPECT_EQ(tip("ZZZZZZZZZZZZZZZZZZZZZZZZZZ"), QString::fromUtf8(DeviceWallpaper::kNoImageText));
}

TEST(HomePageTest, AboutShowsTheDisplayVersionAndQuitAsksTheRunner) {
    ListeningApp app;
    app.appMenu("about");
    ASSERT_TRUE(testing::run_until([&] { return app.find<QLabel>("aboutText") != nullptr; }));
    const QStringList lines = app.find<QLabel>("aboutText")->text().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0].toStdString(), "ZERAV 0.3.8");
    EXPECT_EQ(lines[1].toStdString(), "Linux (X11)");
    app.click("closeAbout");
    EXPECT_EQ(app.find("aboutDialog"), nullptr);

    app.appMenu("quit");
    EXPECT_EQ(app.runner().callsOf("quit").size(), 1u);
}

TEST(HomePageTest, AboutNamesTheWebAddressWhenSet) {
    AppHarness app({}, AppSettings{"", "", "https://zerav.example"});
    app.start();
    app.find<QToolButton>("appMenu")->click();
    auto* menu = app.find<QToolButton>("appMenu")->findChild<QMenu*>("appMenuPopup");
    menu->findChild<QAction*>("about")->trigger();
    ASSERT_TRUE(testing::run_until([&] { return app.find<QLabel>("aboutText") != nullptr; }));
    EXPECT_EQ(app.find<QLabel>("aboutText")->text().split(QLatin1Char('\n'))[1].toStdString(),
              "Linux (X11) · https://zerav.example");
    // A failing "version" opens nothing.
    AppHarness failing;
    failing.runner().script("zerav.desktop", "version", FakeRunner::Reply::fail("desktop", "no"));
    failing.start();
    failing.find<QToolButton>("appMenu")->click();
    failing.find<QToolButton>("appMenu")->findChild<QMenu*>("appMenuPopup")->findChild<QAction*>("about")->trigger();
    failing.settle();
    EXPECT_EQ(failing.runner().callsOf("version").size(), 1u);
    EXPECT_EQ(failing.find("aboutDialog"), nullptr);
}

TEST(HomePageTest, AStartUpErrorSendsNoInitializeAndInstallsNoDesktopHandler) {
    AppHarness app({"--port=0"});
    app.start();
    app.poll(3);
    EXPECT_TRUE(app.runner().callsOf("initialize").empty());
    EXPECT_TRUE(app.runner().callsOf("status").empty());
    EXPECT_EQ(app.find<QLabel>("lanError")->text().toStdString(), kBadLanOptionsText);
    std::optional<toolkit::ReplyKind> answer;
    app.runner().visibility(true, [&](const toolkit::MethodReply& reply) { answer = reply.kind; });
    ASSERT_TRUE(testing::run_until([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, toolkit::ReplyKind::not_implemented);
}

TEST(HomePageTest, RetryInitializeSendsInitializeAgain) {
    AppHarness app;
    app.runner().script("remote.lan_media", "initialize",
                        FakeRunner::Reply::fail("lan_media", "프로필을 열 수 없습니다."));
    app.status()["canRetryInitialize"] = true;
    app.start();
    app.poll();
    EXPECT_EQ(app.find<QLabel>("lanError")->text().toStdString(), "프로필을 열 수 없습니다.");
    auto* retry = app.find<QPushButton>("retryInitialize");
    ASSERT_TRUE(retry->isVisible());
    app.runner().script("remote.lan_media", "initialize", FakeRunner::Reply::ok());
    retry->click();
    app.settle();
    EXPECT_EQ(app.runner().callsOf("initialize").size(), 2u);
}

TEST(HomePageTest, TheCodeFieldKeepsTextCaretAndCompositionOverPolls) {
    ListeningApp app;
    // The caret shown steadily: a blink between the two images is no change
    // of the field (a slow run spans many blinks).
    QStyleHints* hints = QGuiApplication::styleHints();
    const int flash_time = hints->cursorFlashTime();
    hints->setCursorFlashTime(0);
    const struct Restore {
        QStyleHints* hints;
        int flash_time;
        ~Restore() { hints->setCursorFlashTime(flash_time); }
    } restore{hints, flash_time};
    app.runner().window()->activateWindow();
    auto* field = app.find<QLineEdit>("targetCode");
    field->setFocus();
    field->setText(QStringLiteral("12345"));
    field->setCursorPosition(3);
    QInputMethodEvent compose(QStringLiteral("가"), {});
    QApplication::sendEvent(field, &compose);
    const QImage before = field->grab().toImage();
    app.setRecent({recentDevice(kPeer, "111222333", 1)});
    for (int i = 0; i < 20; ++i) {
        app.status()["localCode"] = i % 2 == 0 ? "123456789" : "987654321";
        app.poll();
    }
    EXPECT_EQ(app.find<QLineEdit>("targetCode"), field);
    EXPECT_EQ(field->text().toStdString(), "12345");
    EXPECT_EQ(field->cursorPosition(), 3);
    EXPECT_EQ(field->grab().toImage(), before);
    EXPECT_EQ(field->inputMethodQuery(Qt::ImSurroundingText).toString().toStdString(), "12345");
}

}  // namespace
}  // namespace app
