// test-labels: unit
// The widget kit: overlay dialogs, snack bars and the code-point-bounded
// field.
#include "app/ui/widget_kit.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>

#include "app/testing/test_support.hpp"
#include "app/ui/zerav_theme.hpp"

namespace app {
namespace {

using testing::FakeClock;

class WidgetKitTest : public ::testing::Test {
public:
    void SetUp() override {
        testing::application();
        root_ = std::make_unique<QWidget>();
        ZeravTheme::apply(root_.get());
        root_->resize(800, 600);
        root_->show();
    }
    void settle() {
        testing::drain_events();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void click(QWidget* target, QPoint at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        settle();
    }

    std::unique_ptr<QWidget> root_;
};

TEST_F(WidgetKitTest, OverlayDialogsCloseByScrimOnlyWhenAllowedAndByEscape) {
    struct Case {
        const char* name;
        bool dismissible;
        std::function<void(WidgetKitTest&, OverlayDialog&)> act;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"scrim, dismissible", true, [](WidgetKitTest& t, OverlayDialog& d) { t.click(&d, QPoint(5, 5)); }, true},
        {"scrim, not dismissible", false, [](WidgetKitTest& t, OverlayDialog& d) { t.click(&d, QPoint(5, 5)); }, false},
        {"panel", true, [](WidgetKitTest& t, OverlayDialog& d) { t.click(&d, d.panel()->geometry().center()); }, false},
        {"escape", false,
         [](WidgetKitTest& t, OverlayDialog& d) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&d, &escape);
             t.settle();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int closed = 0;
        auto* dialog =
            new OverlayDialog(root_.get(), QStringLiteral("제목"), new QLabel(QStringLiteral("본문")), c.dismissible);
        dialog->setOnClosed([&] { ++closed; });
        QPointer<OverlayDialog> guard(dialog);
        EXPECT_EQ(dialog->geometry(), root_->rect());
        EXPECT_TRUE(root_->rect().contains(dialog->panel()->geometry()));
        c.act(*this, *dialog);
        EXPECT_EQ(closed, c.closes ? 1 : 0);
        EXPECT_EQ(guard.isNull(), c.closes);
        delete guard.data();
        EXPECT_EQ(closed, 1);  // going away closes it once
    }
}

TEST_F(WidgetKitTest, ASnackBarStaysFourSecondsAndANewerOneReplacesIt) {
    FakeClock clock;
    showSnackBar(root_.get(), QStringLiteral("하나"), clock);
    clock.advance(std::chrono::milliseconds(2000));
    showSnackBar(root_.get(), QStringLiteral("둘"), clock);
    settle();
    auto bars = root_->findChildren<QFrame*>(QStringLiteral("snackBar"));
    ASSERT_EQ(bars.size(), 1);
    EXPECT_EQ(bars[0]->findChild<QLabel*>()->text().toStdString(), "둘");
    // Bottom of the root.
    EXPECT_GT(bars[0]->geometry().top(), root_->height() / 2);
    clock.advance(std::chrono::milliseconds(3999));
    settle();
    EXPECT_EQ(root_->findChildren<QFrame*>(QStringLiteral("snackBar")).size(), 1);
    clock.advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_TRUE(root_->findChildren<QFrame*>(QStringLiteral("snackBar")).isEmpty());
}

TEST_F(WidgetKitTest, TheBoundedFieldCountsCodePoints) {
    const QString emoji = QString::fromUcs4(U"\U0001F600", 1);
    struct Case {
        const char* name;
        QString typed;
        QString kept;
        const char* counter;
    };
    const std::vector<Case> cases = {
        {"four astral", emoji.repeated(4), emoji.repeated(4), "4/4"},
        {"five astral cut", emoji.repeated(5), emoji.repeated(4), "4/4"},
        {"mixed", QStringLiteral("a") + emoji + QStringLiteral("가b"),
         QStringLiteral("a") + emoji + QStringLiteral("가b"), "4/4"},
        {"empty", QString(), QString(), "0/4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedTextField field(4);
        field.setText(c.typed);
        EXPECT_EQ(field.text(), c.kept);
        EXPECT_EQ(field.counter()->text().toStdString(), c.counter);
    }
    // Typed one by one: a fifth code point is not taken, whatever its width.
    BoundedTextField field(4);
    for (int i = 0; i < 5; ++i) {
        QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, emoji);
        QApplication::sendEvent(field.edit(), &key);
    }
    EXPECT_EQ(field.text(), emoji.repeated(4));
}

}  // namespace
}  // namespace app
