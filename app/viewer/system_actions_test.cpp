// test-labels: unit
// The viewer toolbar's system-action menu and the user-action dialog on the
// FakeRunner: entries by permission bit, "systemAction" with the current
// generation, the status marks' priority, and the dialog's disarming,
// target rules, limits, refusal, acceptance and revocation. Also: no text
// of the toolbar's menus, panels and dialogs says "Windows".
#include "app/viewer/system_actions.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QWidgetAction>

#include "app/viewer/audio_controls.hpp"
#include "app/viewer/quality_controls.hpp"
#include "app/testing/viewer_fixture.hpp"
#include "app/viewer/user_action_dialog.hpp"
#include "app/viewer/viewer_toolbar_menu.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::ViewerSession;
using toolkit::EncodableList;
using toolkit::EncodableMap;

// An active viewer granted control in generation 3 whose host offers system
// keys and user actions.
struct ActionSession : ViewerSession {
    explicit ActionSession(std::int64_t permissions = 0x1F) : ViewerSession(Json{{"autoInput", false}}) {
        status()["systemKeysAvailable"] = true;
        status()["userActionsAvailable"] = true;
        status()["systemPermissions"] = static_cast<int>(permissions);
        activate(3);
    }
    SystemActions* actions() { return viewer()->systemActions(); }
    QAction* entry(int value) { return actions()->entry(value); }
    UserActionDialog* dialog() { return find<UserActionDialog>("userActionDialog"); }
    UserActionDialog* openDialog(int value) {
        entry(value)->trigger();
        settle();
        return dialog();
    }
};

TEST(SystemActionsTest, EntriesFollowThePermissionBits) {
    struct Case {
        const char* name;
        int permissions;
        bool userActions;
        bool pending;
        std::vector<bool> enabled;  // values 1..5
    };
    // The secure screen (value 1) has no entry: no host here can grant its
    // bit, and one that claims it enables nothing.
    const Case cases[] = {
        {"none", 0, true, false, {false, false, false, false, false}},
        {"secure screen", 1, true, false, {false, false, false, false, false}},
        {"lock", 2, true, false, {false, true, false, false, false}},
        {"task keys", 4, true, false, {false, false, true, false, false}},
        {"run", 8, true, false, {false, false, false, true, false}},
        {"settings", 16, true, false, {false, false, false, false, true}},
        {"all, action pending", 31, true, true, {false, true, true, false, false}},
    };
    ActionSession app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status()["systemPermissions"] = c.permissions;
        app.status()["userActionPending"] = c.pending;
        app.poll();
        EXPECT_EQ(app.entry(SystemActions::secureScreen), nullptr);
        for (int value = 2; value <= 5; ++value) {
            SCOPED_TRACE(value);
            EXPECT_TRUE(app.entry(value)->isVisible());
            EXPECT_EQ(app.entry(value)->isEnabled(), c.enabled[static_cast<std::size_t>(value - 1)]);
        }
        EXPECT_FALSE(app.actions()->note()->isEnabled());
    }
    // Without user actions: no divider and no dialog entries.
    app.status()["userActionsAvailable"] = false;
    app.status()["userActionPending"] = false;
    app.poll();
    EXPECT_FALSE(app.entry(4)->isVisible());
    EXPECT_FALSE(app.entry(5)->isVisible());
    int dividers = 0;
    for (QAction* action : app.actions()->menu()->actions()) dividers += action->isSeparator() && action->isVisible();
    EXPECT_EQ(dividers, 0);
    EXPECT_FALSE(app.actions()->note()->isEnabled());
    EXPECT_TRUE(app.actions()->note()->isVisible());
    // The group shows only with the grant and the host's system keys.
    EXPECT_TRUE(app.actions()->isVisible());
    app.status()["systemKeysAvailable"] = false;
    app.poll();
    EXPECT_FALSE(app.actions()->isVisible());
    app.status()["systemKeysAvailable"] = true;
    app.status()["controlGranted"] = false;
    app.poll();
    EXPECT_FALSE(app.actions()->isVisible());
}

// A greyed entry says why where the pointer rests on it; an enabled one
// has no tooltip.
TEST(SystemActionsTest, AGreyedEntrySaysWhyInItsTooltip) {
    const std::string refused = kNotPermittedText;
    const std::string waiting = kActionPendingText;
    struct Case {
        const char* name;
        int permissions;
        bool pending;
        std::vector<std::string> tips;  // values 2..5
    };
    const Case cases[] = {
        {"none", 0, false, {refused, refused, refused, refused}},
        {"lock and run", 2 | 8, false, {"", refused, "", refused}},
        {"all", 31, false, {"", "", "", ""}},
        {"all, action pending", 31, true, {"", "", waiting, waiting}},
        {"lock, action pending", 2, true, {"", refused, refused, refused}},
    };
    ActionSession app;
    EXPECT_TRUE(app.actions()->menu()->toolTipsVisible());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status()["systemPermissions"] = c.permissions;
        app.status()["userActionPending"] = c.pending;
        app.poll();
        for (int value = 2; value <= 5; ++value) {
            SCOPED_TRACE(value);
            const std::string& tip = c.tips[static_cast<std::size_t>(value - 2)];
            EXPECT_EQ(app.entry(value)->isEnabled(), tip.empty());
            // What the menu shows: the action's own tooltip (QAction falls
            // back to its text when none is set, which the menu does not show).
            EXPECT_EQ(app.entry(value)->toolTip().toStdString(),
                      tip.empty() ? app.entry(value)->text().toStdString() : tip);
        }
    }
}

TEST(SystemActionsTest, ActionsTwoAndThreeSendSystemActionWithTheCurrentGeneration) {
    ActionSession app;
    for (int value = 2; value <= 3; ++value) {
        SCOPED_TRACE(value);
        app.runner().clearLog();
        app.entry(value)->trigger();
        app.settle();
        const auto sent = app.argumentsOf("systemAction");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(integerOr(sent[0], "generation", -1), 3);
        ASSERT_NE(field(sent[0], "action"), nullptr);
        EXPECT_TRUE(field(sent[0], "action")->is<std::int32_t>());
        EXPECT_EQ(integerOr(sent[0], "action", -1), value);
    }
}

TEST(SystemActionsTest, StatusMarksFollowTheirPriority) {
    struct Case {
        const char* name;
        std::int64_t systemError;
        bool pending;
        std::int64_t userError;
        std::int64_t completed;
        // Shown: system error, ring, user error, check.
        bool systemMark, ring, userMark, check;
        const char* userTip;
    };
    const Case cases[] = {
        {"nothing", 0, false, 0, 0, false, false, false, false, nullptr},
        {"system error", 5, false, 0, 0, true, false, false, false, nullptr},
        {"time-out while pending", 0, true, 1460, 1, false, true, false, false, nullptr},
        {"time-out", 0, false, 1460, 1, false, false, true, false,
         "응답 시간이 초과되었습니다. 상대 PC에서 실행됐는지 확인한 후 다시 요청하세요."},
        {"missing program", 0, false, 2, 1, false, false, true, false, "실행 요청 실패 · 오류 코드 2"},
        {"completed", 50, false, 0, 2, true, false, false, true, nullptr},
    };
    ActionSession app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.status()["systemError"] = c.systemError;
        app.status()["userActionPending"] = c.pending;
        app.status()["userActionError"] = c.userError;
        app.status()["userActionCompleted"] = c.completed;
        app.poll();
        auto* systemMark = app.find<QLabel>("systemErrorMark");
        EXPECT_EQ(systemMark->isVisible(), c.systemMark);
        if (c.systemMark) {
            EXPECT_EQ(systemMark->toolTip(),
                      QStringLiteral("상대 PC가 시스템 동작을 처리하지 못했습니다. 오류 코드 %1").arg(c.systemError));
        }
        EXPECT_EQ(app.find<QWidget>("userActionPendingRing")->isVisible(), c.ring);
        auto* userMark = app.find<QLabel>("userActionErrorMark");
        EXPECT_EQ(userMark->isVisible(), c.userMark);
        if (c.userTip != nullptr) {
            EXPECT_EQ(userMark->toolTip(), QString::fromUtf8(c.userTip));
        }
        auto* check = app.find<QLabel>("userActionCompletedMark");
        EXPECT_EQ(check->isVisible(), c.check);
        EXPECT_EQ(check->toolTip(), QStringLiteral("상대 PC가 실행 요청을 접수했습니다."));
    }
}

TEST(SystemActionsTest, TheDialogDisarmsFirstAndSendsTheTrimmedTarget) {
    ActionSession app;
    // "armInput" {"enabled": false} goes out and is answered before the
    // dialog opens.
    app.runner().script("remote.lan_media", "armInput", FakeRunner::Reply::hold());
    app.runner().clearLog();
    app.entry(SystemActions::runProgram)->trigger();
    app.settle();
    ASSERT_EQ(app.runner().held("armInput"), 1u);
    EXPECT_FALSE(boolOr(app.argumentsOf("armInput")[0], "enabled", true));
    EXPECT_EQ(app.dialog(), nullptr);
    app.runner().script("remote.lan_media", "armInput", FakeRunner::Reply::ok());
    app.runner().release("armInput");
    app.settle();
    UserActionDialog* dialog = app.dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->generation(), 3);
    auto* target = app.find<QLineEdit>("userActionTarget");
    auto* arguments = app.find<QLineEdit>("userActionArguments");
    auto* submit = app.find<QPushButton>("userActionSubmit");
    EXPECT_EQ(submit->text(), QStringLiteral("실행 요청"));
    EXPECT_EQ(target->placeholderText(), QStringLiteral("/usr/bin/gnome-text-editor"));
    // Blanks only: the request button stays disabled.
    target->setText(QStringLiteral("   \t "));
    EXPECT_FALSE(submit->isEnabled());
    target->setText(QStringLiteral("  /usr/bin/gnome-text-editor  "));
    arguments->setText(QStringLiteral(" --new-window  \"메모 1.txt\" "));
    ASSERT_TRUE(submit->isEnabled());
    app.screenshot("system_actions_test", "run_program_dialog");
    // Refused: the dialog stays with its texts.
    app.runner().script("remote.lan_media", "userAction",
                        FakeRunner::Reply::fail("lan_media", "상대 PC가 이 실행/설정 요청을 허용하지 않았습니다."));
    app.runner().clearLog();
    submit->click();
    app.settle();
    ASSERT_EQ(app.dialog(), dialog);
    EXPECT_EQ(target->text(), QStringLiteral("  /usr/bin/gnome-text-editor  "));
    EXPECT_TRUE(submit->isEnabled());
    auto sent = app.argumentsOf("userAction");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(integerOr(sent[0], "generation", -1), 3);
    EXPECT_EQ(integerOr(sent[0], "operation", -1), 1);
    EXPECT_EQ(textOr(sent[0], "target"), "/usr/bin/gnome-text-editor");
    EXPECT_EQ(textOr(sent[0], "arguments"), " --new-window  \"메모 1.txt\" ");
    // Accepted: it closes. Input was not armed again.
    app.runner().script("remote.lan_media", "userAction", FakeRunner::Reply::ok());
    submit->click();
    app.settle();
    EXPECT_EQ(app.dialog(), nullptr);
    EXPECT_TRUE(app.armedGenerations().empty());
}

TEST(SystemActionsTest, ASettingsPageSendsEmptyArguments) {
    ActionSession app;
    UserActionDialog* dialog = app.openDialog(SystemActions::openSettings);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(app.find<QLineEdit>("userActionArguments"), nullptr);
    auto* target = app.find<QLineEdit>("userActionTarget");
    EXPECT_EQ(target->text(), QStringLiteral("ms-settings:"));
    EXPECT_EQ(target->placeholderText(), QStringLiteral("ms-settings:display"));
    target->setText(QStringLiteral(" ms-settings:display "));
    app.screenshot("system_actions_test", "settings_page_dialog");
    app.runner().clearLog();
    app.find<QPushButton>("userActionSubmit")->click();
    app.settle();
    const auto sent = app.argumentsOf("userAction");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(integerOr(sent[0], "operation", -1), 2);
    EXPECT_EQ(textOr(sent[0], "target"), "ms-settings:display");
    ASSERT_NE(field(sent[0], "arguments"), nullptr);
    EXPECT_EQ(textOr(sent[0], "arguments", "absent"), "");
    EXPECT_EQ(app.dialog(), nullptr);
}

TEST(SystemActionsTest, FieldLimitsAreInCodePoints) {
    ActionSession app;
    UserActionDialog* dialog = app.openDialog(SystemActions::runProgram);
    ASSERT_NE(dialog, nullptr);
    struct Case {
        BoundedTextField* field;
        std::size_t limit;
    };
    for (const Case& c : {Case{dialog->target(), 2048}, Case{dialog->arguments(), 4096}}) {
        SCOPED_TRACE(c.limit);
        // Astral code points: two UTF-16 units each.
        QString text;
        for (std::size_t i = 0; i <= c.limit; ++i) text += QString::fromUtf8("😀");
        c.field->setText(text);
        EXPECT_EQ(codePointCount(c.field->text()), c.limit);
        EXPECT_EQ(c.field->counter()->text(), QStringLiteral("%1/%1").arg(c.limit));
        // Typing one more is refused.
        c.field->edit()->end(false);
        c.field->edit()->insert(QStringLiteral("a"));
        EXPECT_EQ(codePointCount(c.field->text()), c.limit);
    }
}

TEST(SystemActionsTest, RevokingControlDisablesTheOpenDialog) {
    ActionSession app;
    UserActionDialog* dialog = app.openDialog(SystemActions::runProgram);
    ASSERT_NE(dialog, nullptr);
    auto* submit = app.find<QPushButton>("userActionSubmit");
    app.find<QLineEdit>("userActionTarget")->setText(QStringLiteral("/usr/bin/true"));
    EXPECT_TRUE(submit->isEnabled());
    EXPECT_FALSE(app.find<QLabel>("userActionRevoked")->isVisible());
    // A pending action disables the button too.
    app.status()["userActionPending"] = true;
    app.poll();
    EXPECT_FALSE(submit->isEnabled());
    app.status()["userActionPending"] = false;
    app.status()["controlGranted"] = false;
    app.poll();
    EXPECT_EQ(app.dialog(), dialog);
    EXPECT_TRUE(app.find<QLabel>("userActionRevoked")->isVisible());
    EXPECT_EQ(app.find<QLabel>("userActionRevoked")->text(), QStringLiteral("이 요청의 권한이 회수되었습니다."));
    EXPECT_FALSE(submit->isEnabled());
    // Granted anew: another generation, still no request from this dialog.
    app.status()["controlGranted"] = true;
    app.status()["controlGeneration"] = std::int64_t{4};
    app.poll();
    EXPECT_TRUE(app.find<QLabel>("userActionRevoked")->isVisible());
    EXPECT_FALSE(submit->isEnabled());
    // The dialog is not shown at all when the grant went during "armInput".
    app.find<QPushButton>("userActionCancel")->click();
    app.settle();
    ASSERT_EQ(app.dialog(), nullptr);
    app.runner().script("remote.lan_media", "armInput", FakeRunner::Reply::hold());
    app.entry(SystemActions::openSettings)->trigger();
    app.settle();
    app.status()["controlGeneration"] = std::int64_t{5};
    app.poll();
    app.runner().release("armInput");
    app.settle();
    EXPECT_EQ(app.dialog(), nullptr);
}

// Every text a widget under `root` shows or speaks, with the actions of
// every menu under it.
void collectTexts(QObject* root, QStringList& texts) {
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        texts << widget->toolTip() << widget->accessibleName() << widget->accessibleDescription();
        if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) texts << edit->text() << edit->placeholderText();
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            for (QAction* action : menu->actions()) texts << action->text() << action->toolTip();
        }
    }
}

TEST(SystemActionsTest, NoTextOfTheToolbarsMenusPanelsAndDialogsSaysWindowsOrItsKeys) {
    ActionSession app;
    // Every mark and line with its text.
    app.status()["qualityAvailable"] = true;
    app.status()["qualityPending"] = true;
    app.status()["interpolationError"] = "보간 실패";
    app.status()["qualityError"] = "화질 오류";
    app.status()["selectedIcePath"] = "relay";
    app.status()["adaptiveAvailable"] = true;
    app.status()["adaptiveEnabled"] = true;
    app.status()["adaptiveBitrate"] = 5'000'000;
    app.status()["adaptiveError"] = "측정 오류";
    app.status()["monitorsAvailable"] = true;
    app.status()["monitors"] = EncodableList{EncodableMap{{"id", 0}, {"width", 1920}, {"height", 1080}, {"fps", 60}}};
    app.status()["audioAvailable"] = true;
    app.status()["audioGranted"] = true;
    app.status()["systemError"] = std::int64_t{5};
    app.status()["userActionError"] = std::int64_t{1460};
    app.poll();
    QStringList texts;
    // The system menu, open, for the picture.
    app.actions()->menu()->popup(app.actions()->button()->mapToGlobal(QPoint(0, app.actions()->button()->height())));
    app.settle();
    app.screenshot("system_actions_test", "system_menu");
    app.actions()->menu()->hide();
    app.viewer()->quality()->menu()->open();
    app.viewer()->quality()->audio()->menu()->open();
    app.settle();
    collectTexts(app.runner().window(), texts);
    collectTexts(app.actions()->menu(), texts);
    texts << systemErrorText(5) << userActionErrorText(2);
    for (const bool programRun : {true, false}) {
        UserActionDialog* dialog = app.openDialog(programRun ? SystemActions::runProgram : SystemActions::openSettings);
        ASSERT_NE(dialog, nullptr);
        app.status()["controlGranted"] = false;
        app.poll();
        collectTexts(dialog, texts);
        texts << dialog->findChild<QLabel*>("overlayTitle")->text();
        dialog->dismiss();
        app.status()["controlGranted"] = true;
        app.poll();
    }
    for (QWidget* widget : app.runner().window()->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->objectName() == "overlayTitle") {
            texts << label->text();
        }
    }
    // The walk saw the texts it is meant to see.
    EXPECT_TRUE(texts.contains(QStringLiteral("시스템 동작")));
    EXPECT_TRUE(texts.contains(QStringLiteral("원격 시스템 설정")));
    EXPECT_TRUE(texts.contains(QStringLiteral("이 기기의 볼륨을 자동으로 저장합니다.")));
    EXPECT_TRUE(texts.contains(QStringLiteral("화질 변경 중…")));
    EXPECT_TRUE(texts.contains(QStringLiteral("원격 PC 잠금 · Super+L")));
    for (const QString& text : texts) {
        EXPECT_FALSE(text.contains(QStringLiteral("Windows"), Qt::CaseInsensitive)) << text.toStdString();
        // Nor a Windows key chord that does nothing here.
        EXPECT_FALSE(text.contains(QStringLiteral("Ctrl+Alt+End"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("보안 화면"))) << text.toStdString();
    }
}

}  // namespace
}  // namespace app
