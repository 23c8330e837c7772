// test-labels: unit
// The text composer: the draft check with its messages and the send
// button, and on the viewer screen a rejected send, an accepted one with its
// notice, and control ending while the composer is open.
#include "app/viewer/remote_text_composer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/testing/viewer_fixture.hpp"
#include "app/viewer/viewer_page.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::ViewerSession;

Task<bool> neverSent(QString) { co_return false; }

QString repeated(const QString& unit, int count) {
    QString text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

TEST(RemoteTextComposerTest, DraftCheckGivesItsMessageAndTheSendButtonState) {
    toolkit::testing::application();
    const QString astral = QString::fromUcs4(U"\U0001F600");
    struct Case {
        const char* name;
        QString draft;
        const char* message;  // null: none
        bool sendable;
    };
    const Case cases[] = {
        {"empty", QString(), nullptr, false},
        {"256 Hangul syllables", repeated(QStringLiteral("한"), 256), nullptr, true},
        {"257 Hangul syllables", repeated(QStringLiteral("한"), 257), composer_text::kTooLong, false},
        {"256 four-byte code points", repeated(astral, 256), nullptr, true},
        {"257 four-byte code points", repeated(astral, 257), composer_text::kTooLong, false},
        {"tab", QStringLiteral("a\tb"), composer_text::kControl, false},
        {"line break", QStringLiteral("a\nb"), composer_text::kControl, false},
        {"U+007F", QStringLiteral("a") + QChar(0x7F), composer_text::kControl, false},
        {"U+0085", QStringLiteral("a") + QChar(0x85), composer_text::kControl, false},
        {"unpaired high surrogate", QStringLiteral("a") + QChar(0xD83D) + QStringLiteral("b"),
         composer_text::kSurrogate, false},
        {"unpaired low surrogate", QChar(0xDE00) + QStringLiteral("b"), composer_text::kSurrogate, false},
        {"blank is sent as typed", QStringLiteral("  "), nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteTextComposer composer(&neverSent, [] {});
        composer.draft()->setText(c.draft);
        auto* error = composer.findChild<QLabel*>("remoteTextError");
        EXPECT_EQ(error->text(), c.message ? QString::fromUtf8(c.message) : QString());
        EXPECT_EQ(composer.findChild<QPushButton*>("sendText")->isEnabled(), c.sendable);
        if (c.sendable && !c.draft.isEmpty()) {
            EXPECT_TRUE(composer.findChild<QLabel*>("remoteTextCounter")->text().endsWith(QStringLiteral("/256")));
        }
    }
    // 256 Hangul syllables count as 256.
    RemoteTextComposer composer(&neverSent, [] {});
    composer.draft()->setText(repeated(QStringLiteral("한"), 256));
    EXPECT_EQ(composer.findChild<QLabel*>("remoteTextCounter")->text(), QStringLiteral("256/256"));
    composer.draft()->setText(repeated(astral, 3));
    EXPECT_EQ(composer.findChild<QLabel*>("remoteTextCounter")->text(), QStringLiteral("3/256"));
}

TEST(RemoteTextComposerTest, AnOpenCompositionBlocksSendingEvenForValidText) {
    toolkit::testing::application();
    RemoteTextComposer composer(&neverSent, [] {});
    composer.show();
    composer.draft()->setText(QStringLiteral("한"));
    ASSERT_TRUE(composer.findChild<QPushButton*>("sendText")->isEnabled());
    QInputMethodEvent preedit(QStringLiteral("ㄱ"), {});
    QApplication::sendEvent(composer.draft(), &preedit);
    toolkit::testing::drain_events();
    EXPECT_TRUE(composer.composing());
    EXPECT_EQ(composer.findChild<QLabel*>("remoteTextError")->text(), QString::fromUtf8(composer_text::kComposing));
    EXPECT_FALSE(composer.findChild<QPushButton*>("sendText")->isEnabled());
    // The commit closes the composition.
    QInputMethodEvent commit;
    commit.setCommitString(QStringLiteral("글"));
    QApplication::sendEvent(composer.draft(), &commit);
    toolkit::testing::drain_events();
    EXPECT_FALSE(composer.composing());
    EXPECT_EQ(composer.draft()->text(), QStringLiteral("한글"));
    EXPECT_TRUE(composer.findChild<QPushButton*>("sendText")->isEnabled());
}

struct ComposerSession : ViewerSession {
    ComposerSession() : ViewerSession(Json{{"autoInput", false}}) {
        activate();
        find<QPushButton>("openTextComposer")->click();
        settle();
    }
    QLineEdit* draft() { return find<QLineEdit>("remoteTextDraft"); }
    // The sent-text notice, in the toolbar's status line while it shows.
    bool noticeShown() {
        return find<QLabel>("inputArmedStatus")->toolTip() == QString::fromUtf8(composer_text::kNotice);
    }
};

TEST(RemoteTextComposerTest, ARejectedSendKeepsTheDraftAndAnAcceptedOneClosesWithTheNotice) {
    ComposerSession app;
    ASSERT_EQ(app.disarms(), 1u);
    ASSERT_NE(app.draft(), nullptr);
    EXPECT_FALSE(app.find<QPushButton>("openTextComposer")->isEnabled());
    EXPECT_FALSE(app.find<QPushButton>("armInput")->isEnabled());
    app.draft()->setText(QStringLiteral(" 안녕하세요 "));

    app.runner().script("remote.lan_media", "sendText", FakeRunner::Reply::fail("lan_media", "보내지 못했습니다."));
    app.find<QPushButton>("sendText")->click();
    app.settle();
    ASSERT_NE(app.draft(), nullptr);
    EXPECT_EQ(app.draft()->text(), QStringLiteral(" 안녕하세요 "));
    EXPECT_TRUE(app.find<QPushButton>("sendText")->isEnabled());
    EXPECT_FALSE(app.noticeShown());
    EXPECT_EQ(app.controller().visibleError(), "보내지 못했습니다.");

    app.runner().script("remote.lan_media", "sendText", FakeRunner::Reply::ok());
    app.find<QPushButton>("sendText")->click();
    app.settle();
    const auto sent = app.argumentsOf("sendText");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(textOr(sent[1], "text"), " 안녕하세요 ");
    EXPECT_EQ(integerOr(sent[1], "generation", 0), 1);
    EXPECT_EQ(app.draft(), nullptr);
    EXPECT_FALSE(app.viewer()->composerGeneration().has_value());
    EXPECT_TRUE(app.noticeShown());
    // Input is not armed again by itself for this generation.
    app.frames();
    EXPECT_TRUE(app.armedGenerations().empty());
}

// The notice is read in the toolbar's status line: the video keeps its size
// and nothing lies over it, in a 1280x720 window too, and it goes after a
// moment instead of staying for the rest of the session.
TEST(RemoteTextComposerTest, TheNoticeLeavesTheVideoAloneAndGoesAfterAMoment) {
    ComposerSession app;
    app.runner().window()->resize(1280, 720);
    app.runner().engine()->view()->setGeometry(0, 0, 1280, 720);
    app.runner().window()->activateWindow();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return app.runner().window()->isActiveWindow(); }));
    app.frames();
    app.find<QPushButton>("closeTextComposer")->click();
    app.frames();
    QWidget* video = app.viewer()->viewport()->box();
    const QRect before(video->mapTo(app.viewer(), QPoint(0, 0)), video->size());
    ASSERT_FALSE(before.isEmpty());
    app.find<QPushButton>("openTextComposer")->click();
    app.settle();
    app.draft()->setText(QStringLiteral("안녕"));
    ASSERT_TRUE(app.draft()->hasFocus());
    app.find<QPushButton>("sendText")->click();
    app.frames();
    ASSERT_TRUE(app.noticeShown());
    // The focus was in the composer's field: it is on no toolbar control now.
    EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr)
        << QApplication::focusWidget()->objectName().toStdString();
    const QRect shown(video->mapTo(app.viewer(), QPoint(0, 0)), video->size());
    EXPECT_EQ(shown, before);
    for (QLabel* label : app.find<QWidget>("viewerArea")->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->text().isEmpty()) continue;
        EXPECT_FALSE(QRect(label->mapTo(app.viewer(), QPoint(0, 0)), label->size()).intersects(shown))
            << label->text().toStdString() << " lies over the video";
    }
    app.screenshot("remote_text_composer_test", "notice");
    app.clock().advance(ViewerPage::kNoticeTime - std::chrono::milliseconds(1));
    app.settle();
    EXPECT_TRUE(app.noticeShown());
    app.clock().advance(std::chrono::milliseconds(1));
    app.settle();
    EXPECT_FALSE(app.noticeShown()) << "the notice stayed";

    // Sent with the send button holding the focus (a click gives it): the
    // same.
    app.find<QPushButton>("openTextComposer")->click();
    app.settle();
    app.draft()->setText(QStringLiteral("둘"));
    app.find<QPushButton>("sendText")->setFocus(Qt::MouseFocusReason);
    app.find<QPushButton>("sendText")->click();
    app.frames();
    ASSERT_TRUE(app.noticeShown());
    EXPECT_EQ(qobject_cast<QAbstractButton*>(QApplication::focusWidget()), nullptr)
        << QApplication::focusWidget()->objectName().toStdString();
}

// The notice about a copy of this PC that was not sent is no error: the
// sent-text notice takes the status line for its moment, then it is back.
TEST(RemoteTextComposerTest, TheNoticeTakesTheLineFromACopyNotSentForItsMoment) {
    ComposerSession app;
    const QString notSent = QStringLiteral("복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.");
    app.status()["clipboardNotSent"] = notSent.toStdString();
    app.poll();
    auto* status = app.find<QLabel>("inputArmedStatus");
    EXPECT_TRUE(status->toolTip().endsWith(notSent)) << status->toolTip().toStdString();
    app.draft()->setText(QStringLiteral("안녕"));
    app.runner().script("remote.lan_media", "sendText", FakeRunner::Reply::ok());
    app.find<QPushButton>("sendText")->click();
    app.settle();
    EXPECT_TRUE(app.noticeShown());
    app.clock().advance(ViewerPage::kNoticeTime);
    app.settle();
    EXPECT_FALSE(app.noticeShown());
    EXPECT_TRUE(status->toolTip().endsWith(notSent)) << status->toolTip().toStdString();
}

// In a 1280x720 window the open composer leaves the video most of the
// height: one row holds the field, its counter and the buttons.
TEST(RemoteTextComposerTest, TheOpenComposerLeavesTheVideoMostOfASmallWindow) {
    ComposerSession app;
    app.runner().window()->resize(1280, 720);
    app.runner().engine()->view()->setGeometry(0, 0, 1280, 720);
    app.frames();
    ASSERT_NE(app.draft(), nullptr);
    QWidget* video = app.viewer()->viewport()->box();
    QWidget* composer = app.find<QWidget>("remoteTextComposer");
    app.screenshot("remote_text_composer_test", "composer-1280x720");
    EXPECT_LE(composer->height(), 130) << "composer " << composer->height() << " px high";
    EXPECT_GE(video->width(), 900) << "video " << video->width() << "x" << video->height();
    const int row = app.draft()->mapTo(composer, QPoint(0, 0)).y();
    for (const char* button : {"sendText", "closeTextComposer"}) {
        QWidget* widget = app.find<QWidget>(button);
        EXPECT_LT(
            std::abs(widget->mapTo(composer, QPoint(0, widget->height() / 2)).y() - (row + app.draft()->height() / 2)),
            4)
            << button << " is not beside the field";
    }
}

// Control ending keeps the composer and its draft, which cannot go until
// control is back; then it goes under the new grant, or is discarded.
TEST(RemoteTextComposerTest, ControlEndingKeepsTheDraftUntilItIsSentOrDiscarded) {
    ComposerSession app;
    app.draft()->setText(QStringLiteral("첫 줄"));
    app.find<QPushButton>("sendText")->click();
    app.settle();
    ASSERT_TRUE(app.noticeShown());
    app.find<QPushButton>("openTextComposer")->click();
    app.settle();
    ASSERT_NE(app.draft(), nullptr);
    EXPECT_FALSE(app.noticeShown());  // opening clears it
    app.draft()->setText(QStringLiteral("초안"));
    app.screenshot("remote_text_composer_test", "composer");

    app.status()["controlGranted"] = false;
    app.poll();
    app.frames();
    ASSERT_NE(app.draft(), nullptr) << "the composer closed with its draft";
    EXPECT_EQ(app.draft()->text(), QStringLiteral("초안"));
    EXPECT_TRUE(app.draft()->isVisible());
    EXPECT_FALSE(app.find<QPushButton>("sendText")->isEnabled());
    EXPECT_TRUE(app.find<QPushButton>("closeTextComposer")->isEnabled());
    EXPECT_EQ(app.find<QLabel>("remoteTextError")->text(), QString::fromUtf8(composer_text::kNoControl));
    EXPECT_FALSE(app.noticeShown());
    app.screenshot("remote_text_composer_test", "composer-control-ended");
    // The draft can still be worked on.
    app.draft()->setText(QStringLiteral("초안 둘"));

    // Control again, under a new generation: input stays with the composer.
    app.status()["controlGeneration"] = 2;
    app.status()["controlGranted"] = true;
    app.poll();
    app.frames();
    ASSERT_NE(app.draft(), nullptr);
    EXPECT_EQ(app.draft()->text(), QStringLiteral("초안 둘"));
    EXPECT_EQ(app.viewer()->composerGeneration(), std::optional<std::int64_t>(2));
    EXPECT_TRUE(app.find<QLabel>("remoteTextError")->text().isEmpty());
    EXPECT_EQ(app.disarms(), 2u);  // the one per opening, none more
    EXPECT_TRUE(app.armedGenerations().empty());
    app.runner().script("remote.lan_media", "sendText", FakeRunner::Reply::ok());
    app.find<QPushButton>("sendText")->click();
    app.settle();
    const auto sent = app.argumentsOf("sendText");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(textOr(sent[1], "text"), "초안 둘");
    EXPECT_EQ(integerOr(sent[1], "generation", 0), 2);
    EXPECT_EQ(app.draft(), nullptr);

    // Ended again with a draft: discarding it is the person's choice.
    app.find<QPushButton>("openTextComposer")->click();
    app.settle();
    app.draft()->setText(QStringLiteral("버릴 초안"));
    app.status()["controlGranted"] = false;
    app.poll();
    ASSERT_NE(app.draft(), nullptr);
    app.find<QPushButton>("closeTextComposer")->click();
    app.settle();
    EXPECT_EQ(app.draft(), nullptr);
    EXPECT_FALSE(app.viewer()->composerGeneration().has_value());
    EXPECT_EQ(app.argumentsOf("sendText").size(), 2u);
}

// While the composer is open a click on the video resumes nothing: the
// status line says that the composer has the input, and once it is closed
// it tells the way back again.
TEST(RemoteTextComposerTest, TheStatusLineSaysThatTheComposerHoldsTheInput) {
    ComposerSession app;
    app.status()["inputArmed"] = false;
    app.poll();
    auto* status = app.find<QLabel>("inputArmedStatus");
    ASSERT_NE(app.draft(), nullptr);
    EXPECT_EQ(status->toolTip().toStdString(), "입력 일시중지 · 문자 입력 중");
    EXPECT_FALSE(status->property("error").toBool());
    app.screenshot("remote_text_composer_test", "status-composer-open");
    app.find<QPushButton>("closeTextComposer")->click();
    app.settle();
    app.poll();
    EXPECT_EQ(status->toolTip().toStdString(), "입력 일시중지 · 영상을 클릭해 재개");
}

TEST(RemoteTextComposerTest, TheCloseButtonDropsTheDraft) {
    ComposerSession app;
    app.draft()->setText(QStringLiteral("버릴 초안"));
    app.find<QPushButton>("closeTextComposer")->click();
    app.settle();
    EXPECT_EQ(app.draft(), nullptr);
    EXPECT_TRUE(app.argumentsOf("sendText").empty());
    app.find<QPushButton>("openTextComposer")->click();
    app.settle();
    ASSERT_NE(app.draft(), nullptr);
    EXPECT_TRUE(app.draft()->text().isEmpty());
}

}  // namespace
}  // namespace app
