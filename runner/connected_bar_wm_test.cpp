// test-labels: x11
// The connected bar on a desktop with a window manager (openbox, running
// before the program starts, as on a person's desktop): a person drags it by
// its text, off the buttons of a window beneath it, on a 1920×1080 screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/approval_window.hpp"
#include "runner/injection_test_support.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::PrivateWindowManager;
using remote::media::testing::PrivateXServer;
using runner::ApprovalWindow;
using runner::testing::xdotool;
using toolkit::testing::run_until;

// Counts the left presses that reach a window.
class PressCounter : public QObject {
public:
    explicit PressCounter(QWidget& window) : window_(window) { qApp->installEventFilter(this); }
    ~PressCounter() override { qApp->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_.windowHandle() && event->type() == QEvent::MouseButtonPress) ++count;
        return false;
    }

private:
    QWidget& window_;
};

// One display for the program's one application: 1920×1080 under openbox.
class ConnectedBarUnderAWindowManager : public ::testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> x;
    static inline std::unique_ptr<PrivateWindowManager> wm;

    static void SetUpTestSuite() {
        x = std::make_unique<PrivateXServer>(1920, 1080);
        wm = std::make_unique<PrivateWindowManager>(x->display());
        setenv("DISPLAY", x->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        toolkit::testing::application();
    }
    static void TearDownTestSuite() {
        wm.reset();
        x.reset();
    }

    // The bar of a session, kept off the controls of `main` as that window changes.
    static std::unique_ptr<ApprovalWindow> bar_following(QWidget& main) {
        auto bar =
            ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
        bar->set_keep_clear([&main] { return ApprovalWindow::control_areas(&main); }, &main);
        bar->show_connected(
            "SESSION", 1, "123456789", true, [](const std::string&, std::uint64_t, bool) {}, false, [] {},
            [] { return false; });
        return bar;
    }
};

TEST_F(ConnectedBarUnderAWindowManager, IsDraggedByItsTextAndKeepsItsPlace) {
    PrivateXServer& server = *x;

    int ends = 0;
    auto bar = ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
    const auto poll = [&](std::uint64_t generation) {
        bar->show_connected(
            "SESSION", generation, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true,
            [&](const std::string&, std::uint64_t, bool end) { ends += end ? 1 : 0; }, false, [] {},
            [] { return false; });
    };
    poll(3);
    QWidget* w = bar->window();
    ASSERT_NE(w, nullptr);
    // At the top centre of the screen, where the window manager put it.
    QPoint start;
    ASSERT_TRUE(run_until([&] {
        start = w->pos();
        return w->windowHandle() != nullptr && w->windowHandle()->isExposed() && start == QPoint((1920 - 620) / 2, 16);
    })) << start.x()
        << "," << start.y();

    // Dragged by the peer's code, a person's pointer (no injector is armed):
    // pressed, then moved once the bar has the press.
    PressCounter presses(*w);
    // From the place the bar has on the screen (mapToGlobal can still answer
    // from before the window manager placed the window).
    const QPoint grip = start + w->findChild<QLabel*>(QStringLiteral("peerCode"))->mapTo(w, QPoint(4, 10));
    const auto pointer = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"mousemove", std::to_string(grip.x()), std::to_string(grip.y())});
        return xdotool(server.display(), args);
    };
    // A press the window manager takes for itself while it is still busy with
    // the new window never reaches the bar: then it is given again.
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (presses.count == 0 && std::chrono::steady_clock::now() < limit) {
            pointer({"mousedown", "1"});
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (presses.count == 0 && std::chrono::steady_clock::now() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
            if (presses.count == 0) pointer({"mouseup", "1"});
        }
        ASSERT_GT(presses.count, 0);
    }
    for (const QPoint step : {QPoint(5, 3), QPoint(300, 200)}) {
        ASSERT_EQ(xdotool(server.display(),
                          {"mousemove", std::to_string(grip.x() + step.x()), std::to_string(grip.y() + step.y())}),
                  0);
        EXPECT_TRUE(run_until([&] { return w->pos() == start + step; })) << w->pos().x() << "," << w->pos().y();
    }
    ASSERT_EQ(xdotool(server.display(), {"mouseup", "1"}), 0);
    toolkit::testing::drain_events();
    EXPECT_EQ(w->pos(), start + QPoint(300, 200));
    // The next poll keeps it there; nothing ended the session.
    poll(4);
    EXPECT_EQ(bar->window(), w);
    EXPECT_EQ(w->pos(), start + QPoint(300, 200));
    EXPECT_EQ(ends, 0);
    bar.reset();
}

// The main window at its smallest, 960×600 at the top left of the screen,
// with the top bar of the home screen: "새 연결" at the left, "설정" and "⋮"
// at the right, under the top centre of the screen. The bar shows where it
// covers none of them, nor the window's title bar.
TEST_F(ConnectedBarUnderAWindowManager, FirstShowsOffTheMainWindowsControls) {
    QWidget main;
    main.setWindowTitle(QStringLiteral("ZERAV"));
    main.setFixedSize(960, 600);
    struct Control {
        const char* text;
        QRect place;  // in the window
    };
    const Control controls[] = {{"새 연결", QRect(16, 28, 70, 36)},
                                {"설정", QRect(848, 28, 60, 36)},
                                {"⋮", QRect(912, 28, 32, 36)},
                                {"연결", QRect(776, 233, 142, 44)}};
    std::vector<QPushButton*> buttons;
    for (const Control& c : controls) {
        auto* button = new QPushButton(QString::fromUtf8(c.text), &main);
        button->setGeometry(c.place);
        buttons.push_back(button);
    }
    main.move(0, 0);
    main.show();
    ASSERT_TRUE(run_until([&] {
        return main.windowHandle() != nullptr && main.windowHandle()->isExposed() &&
               main.geometry().topLeft().x() >= 0 && main.frameGeometry().topLeft() == QPoint(0, 0) &&
               main.geometry().top() > 0;
    })) << main.frameGeometry().x()
        << "," << main.frameGeometry().y();

    auto bar = ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
    bar->set_keep_clear([&main] { return ApprovalWindow::control_areas(&main); });
    bar->show_connected(
        "SESSION", 1, "123456789", true, [](const std::string&, std::uint64_t, bool) {}, false, [] {},
        [] { return false; });
    QWidget* w = bar->window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(run_until([&] { return w->windowHandle() != nullptr && w->windowHandle()->isExposed(); }));
    toolkit::testing::drain_events();
    const QRect placed(w->pos(), w->size());
    EXPECT_EQ(placed.size(), QSize(620, 60));
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(placed)) << placed.x() << "," << placed.y();
    for (QPushButton* button : buttons) {
        const QRect control(button->mapTo(&main, QPoint()) + main.geometry().topLeft(), button->size());
        EXPECT_FALSE(placed.intersects(control))
            << button->text().toStdString() << "; bar at " << placed.x() << "," << placed.y();
    }
    const QRect title(main.frameGeometry().topLeft(),
                      QSize(main.frameGeometry().width(), main.geometry().top() - main.frameGeometry().top()));
    EXPECT_FALSE(placed.intersects(title)) << "bar at " << placed.x() << "," << placed.y();
    // Still at the top of the screen, as high as it can be.
    EXPECT_LT(placed.y(), 120);
    bar.reset();
}

// A window like the home screen, after the bar showed: grown under the bar,
// then narrowed to its smallest, 960×600, so that "설정" and "⋮" come to lie
// under it. Each time the bar moves off the controls and the title bar
// again, still at the top of the screen.
TEST_F(ConnectedBarUnderAWindowManager, KeepsOffTheMainWindowsControlsAsTheWindowChanges) {
    QWidget main;
    main.setWindowTitle(QStringLiteral("ZERAV"));
    main.setMinimumSize(960, 600);
    auto* column = new QVBoxLayout(&main);
    column->setContentsMargins(16, 28, 16, 0);
    auto* row = new QHBoxLayout();
    std::vector<QPushButton*> buttons;
    const auto button = [&](const char* text, int width) {
        auto* b = new QPushButton(QString::fromUtf8(text));
        b->setFixedSize(width, 36);
        buttons.push_back(b);
        return b;
    };
    row->addWidget(button("새 연결", 70));
    row->addStretch(1);
    row->addWidget(button("설정", 60));
    row->addWidget(button("⋮", 32));
    column->addLayout(row);
    column->addStretch(1);
    // Framed where it is asked to be, at that size.
    const auto place = [&](QPoint frame, QSize size) {
        main.move(frame);
        main.resize(size);
        return run_until([&] {
            return main.windowHandle() != nullptr && main.windowHandle()->isExposed() &&
                   main.frameGeometry().topLeft() == frame && main.size() == size && main.geometry().top() > 0;
        });
    };
    // Framed first: a window moved before it is framed is placed by its
    // inside, not by its frame.
    main.show();
    ASSERT_TRUE(run_until([&] {
        return main.windowHandle() != nullptr && main.windowHandle()->isExposed() &&
               main.geometry().top() > main.frameGeometry().top();
    }));
    ASSERT_TRUE(place(QPoint(300, 400), QSize(960, 600)))
        << main.frameGeometry().x() << "," << main.frameGeometry().y();

    std::unique_ptr<ApprovalWindow> bar = bar_following(main);
    QWidget* w = bar->window();
    ASSERT_NE(w, nullptr);
    // At first the window lies below the bar's place: the top centre.
    ASSERT_TRUE(run_until([&] {
        return w->windowHandle() != nullptr && w->windowHandle()->isExposed() &&
               w->pos() == QPoint((1920 - 620) / 2, 16);
    })) << w->pos().x()
        << "," << w->pos().y();

    // What the bar covers of the window: its controls and its title bar.
    const auto covered = [&] {
        const QRect placed(w->pos(), w->size());
        std::string names;
        for (QPushButton* b : buttons) {
            if (placed.intersects(QRect(b->mapTo(&main, QPoint()) + main.geometry().topLeft(), b->size())))
                names += b->text().toStdString() + " ";
        }
        const QRect title(main.frameGeometry().topLeft(),
                          QSize(main.frameGeometry().width(), main.geometry().top() - main.frameGeometry().top()));
        if (placed.intersects(title)) names += "title ";
        return names;
    };
    struct Step {
        const char* name;
        QPoint frame;
        QSize size;
    };
    const Step steps[] = {
        {"moved up and grown under the bar", QPoint(300, 0), QSize(1600, 600)},
        {"narrowed to 960x600: 설정 and ⋮ under the bar", QPoint(300, 0), QSize(960, 600)},
        {"moved right under the bar", QPoint(700, 0), QSize(960, 600)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(place(step.frame, step.size)) << main.frameGeometry().x() << "," << main.frameGeometry().y();
        EXPECT_TRUE(run_until([&] { return covered().empty(); }))
            << "bar at " << w->pos().x() << "," << w->pos().y() << " covers " << covered();
        EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(QRect(w->pos(), w->size())))
            << w->pos().x() << "," << w->pos().y();
        EXPECT_LT(w->pos().y(), 120);
    }
    bar.reset();
}

// A window like the home screen at its smallest, 960×600, moved right so
// that its title bar and "새 연결" lie under the top centre of the screen, as
// a window left of centre on a 1280×720 screen lies: the bar shows beside
// the top bar's controls, over that bar, and leaves the card under it (the
// code of this PC, "내 디바이스") free.
TEST_F(ConnectedBarUnderAWindowManager, LeavesTheCardUnderTheTopBarFree) {
    QWidget main;
    main.setWindowTitle(QStringLiteral("ZERAV"));
    main.setFixedSize(960, 600);
    auto* column = new QVBoxLayout(&main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* top = new QWidget();
    top->setFixedHeight(52);
    auto* row = new QHBoxLayout(top);
    row->setContentsMargins(16, 8, 12, 8);
    std::vector<QPushButton*> buttons;
    for (const char* text : {"새 연결", "", "설정", "⋮"}) {
        if (*text == '\0') {
            row->addStretch(1);
            continue;
        }
        auto* button = new QPushButton(QString::fromUtf8(text));
        button->setFixedHeight(36);
        buttons.push_back(button);
        row->addWidget(button);
    }
    column->addWidget(top);
    auto* content = new QVBoxLayout();
    content->setContentsMargins(40, 28, 40, 28);
    auto* card = new QLabel(QStringLiteral("내 디바이스"));
    card->setFixedHeight(115);
    card->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    content->addWidget(card);
    content->addStretch(1);
    column->addLayout(content, 1);
    main.show();
    ASSERT_TRUE(run_until([&] {
        return main.windowHandle() != nullptr && main.windowHandle()->isExposed() &&
               main.geometry().top() > main.frameGeometry().top();
    }));
    const QPoint frame(600, 0);
    main.move(frame);
    ASSERT_TRUE(run_until([&] { return main.frameGeometry().topLeft() == frame; }))
        << main.frameGeometry().x() << "," << main.frameGeometry().y();

    std::unique_ptr<ApprovalWindow> bar = bar_following(main);
    QWidget* w = bar->window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(run_until([&] { return w->windowHandle() != nullptr && w->windowHandle()->isExposed(); }));
    toolkit::testing::drain_events();
    const QRect placed(w->pos(), w->size());
    const QRect title(main.frameGeometry().topLeft(),
                      QSize(main.frameGeometry().width(), main.geometry().top() - main.frameGeometry().top()));
    EXPECT_FALSE(placed.intersects(title)) << "bar at " << placed.x() << "," << placed.y();
    for (QPushButton* button : buttons) {
        const QRect control(button->mapTo(&main, QPoint()) + main.geometry().topLeft(), button->size());
        EXPECT_FALSE(placed.intersects(control))
            << button->text().toStdString() << "; bar at " << placed.x() << "," << placed.y();
    }
    const QRect cardPlace(card->mapTo(&main, QPoint()) + main.geometry().topLeft(), card->size());
    EXPECT_FALSE(placed.intersects(cardPlace)) << "bar at " << placed.x() << "," << placed.y() << ", card from "
                                               << cardPlace.y();
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(placed)) << placed.x() << "," << placed.y();
    bar.reset();
}

}  // namespace
