// test-labels: x11
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/approval_window.hpp"
#include "runner/injected_input_detector.hpp"
#include "runner/injection_test_support.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::PrivateXServer;
using runner::ApprovalWindow;
using runner::testing::armed_injector;
using runner::testing::xdotool;
using toolkit::testing::drain_events;
using toolkit::testing::run_until;

using Action = std::tuple<std::string, std::uint64_t, bool>;

// Takes mouse presses without taking the focus: a click on it marks that all
// input sent before has been handled.
class Probe : public QWidget {
public:
    Probe() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class ConnectedBarTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;
    static inline std::unique_ptr<runner::InjectedInputDetector> detector;
    static inline std::unique_ptr<Probe> probe;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(500, 400);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
        // Far past any disarm: XTEST input is ours exactly while an injector is armed.
        detector = std::make_unique<runner::InjectedInputDetector>(
            [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); });
        probe = std::make_unique<Probe>();
        probe->setGeometry(20, 320, 40, 40);
        probe->show();
        ASSERT_TRUE(run_until([] { return probe->windowHandle() != nullptr && probe->windowHandle()->isExposed(); }));
    }
    static void TearDownTestSuite() {
        probe.reset();
        detector.reset();
        server.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(detector->active());
        bar = ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
    }
    void TearDown() override {
        bar.reset();
        drain_events();
    }

    // One status poll's worth of calls for an active host session.
    void poll(std::uint64_t generation, bool control, bool clipboard = false, const std::string& id = "SESSION") {
        bar->show_connected(
            id, generation, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", control,
            [this](const std::string& request_id, std::uint64_t g, bool end) {
                actions.emplace_back(request_id, g, end);
                bar_at_action = bar->window();
            },
            clipboard, [this] { ++clipboard_offs; }, [this] { return allow_tagged; });
    }
    void show(std::uint64_t generation = 3, bool control = true) {
        poll(generation, control);
        ASSERT_NE(bar->window(), nullptr);
        ASSERT_TRUE(run_until([this] { return bar->window()->windowHandle()->isExposed(); }));
    }

    QAbstractButton* button(const char* name) const {
        return bar->window() != nullptr ? bar->window()->findChild<QAbstractButton*>(QString::fromLatin1(name))
                                        : nullptr;
    }
    QWidget* widget(const char* name) const {
        return bar->window() != nullptr ? bar->window()->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
    }

    // XTEST input: ours while an injector is armed, a person's otherwise.
    static void click_at(QPoint at, int button = 1) {
        ASSERT_EQ(xdotool(server->display(), {"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click",
                                              std::to_string(button)}),
                  0);
    }
    static void click(QWidget* w, int button = 1) {
        ASSERT_NE(w, nullptr);
        click_at(w->mapToGlobal(w->rect().center()), button);
    }
    static void settle() {
        const int before = probe->presses;
        click(probe.get());
        ASSERT_TRUE(run_until([before] { return probe->presses > before; }));
        drain_events();
    }

    std::unique_ptr<ApprovalWindow> bar;
    std::vector<Action> actions;
    int clipboard_offs = 0;
    bool allow_tagged = false;
    QWidget* bar_at_action = reinterpret_cast<QWidget*>(1);
};

TEST_F(ConnectedBarTest, SitsAtTheTopCentreAndKeepsItsPlace) {
    show();
    QWidget* w = bar->window();
    EXPECT_EQ(w->geometry(), QRect(12, 16, 476, 60));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ZERAV · 원격 연결 중"));
    EXPECT_TRUE((w->windowFlags() & Qt::WindowStaysOnTopHint) != 0);
    EXPECT_TRUE((w->windowFlags() & Qt::FramelessWindowHint) != 0);
    EXPECT_FALSE(w->isActiveWindow());
    EXPECT_TRUE(button("reject")->isHidden());
    EXPECT_EQ(button("approve")->text(), QStringLiteral("연결 종료"));
    EXPECT_EQ(static_cast<QLabel*>(widget("status"))->text(), QStringLiteral("● 연결됨 · ZERAV"));

    // Dragged by its text.
    const QPoint grip = widget("peerCode")->mapToGlobal(QPoint(4, 10));
    ASSERT_EQ(xdotool(server->display(),
                      {"mousemove", std::to_string(grip.x()), std::to_string(grip.y()), "mousedown", "1", "mousemove",
                       std::to_string(grip.x() + 5), std::to_string(grip.y() + 3), "mousemove",
                       std::to_string(grip.x() + 10), std::to_string(grip.y() + 40), "mouseup", "1"}),
              0);
    ASSERT_TRUE(run_until([w] { return w->pos() == QPoint(22, 56); })) << w->pos().x() << "," << w->pos().y();

    bar->set_sound(
        true, false, [](bool) {}, "사운드 알림");
    EXPECT_EQ(w->geometry(), QRect(22, 56, 476, 90));
    EXPECT_TRUE(widget("hint")->isVisibleTo(w));
    EXPECT_EQ(static_cast<QLabel*>(widget("hint"))->text(), QStringLiteral("사운드 알림"));
    bar->set_sound(
        true, false, [](bool) {}, "");
    EXPECT_EQ(w->geometry(), QRect(22, 56, 476, 60));
    EXPECT_FALSE(widget("hint")->isVisibleTo(w));

    // The next poll with a new control generation keeps the bar where it is.
    poll(4, false);
    EXPECT_EQ(bar->window(), w);
    EXPECT_EQ(w->geometry(), QRect(22, 56, 476, 60));
    // Another session builds it anew at the top centre.
    poll(1, true, false, "OTHER");
    ASSERT_NE(bar->window(), w);
    EXPECT_EQ(bar->window()->geometry(), QRect(12, 16, 476, 60));
    EXPECT_TRUE(actions.empty());
}

TEST_F(ConnectedBarTest, InjectedInputMaySwitchOffButNeverOn) {
    struct Case {
        const char* name;
        bool granted;  // control granted before the click
        bool resumable;
        bool allow;  // the bridge's check for tagged input
        bool injected;
        bool checked_after;
        std::vector<Action> actions;
        int resumes;
    };
    const std::vector<Case> cases = {
        {"a person switches control off", true, false, false, false, false, {{"SESSION", 3, false}}, 0},
        {"allowed injected switch-off", true, false, true, true, false, {{"SESSION", 3, false}}, 0},
        {"injected switch-off while not allowed", true, false, false, true, true, {}, 0},
        {"injected switch-on is undone", false, true, true, true, false, {}, 0},
        {"a person resumes control", false, true, false, false, true, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        actions.clear();
        int resumes = 0;
        show(3, c.granted);
        bar->set_resume_controls(
            c.resumable, false, [&resumes] { ++resumes; }, [] {});
        EXPECT_EQ(button("controlToggle")->isChecked(), c.granted);
        EXPECT_TRUE(button("controlToggle")->isEnabled());
        allow_tagged = c.allow;
        {
            const auto injector = c.injected ? armed_injector() : nullptr;
            click(button("controlToggle"));
            settle();
        }
        EXPECT_EQ(button("controlToggle")->isChecked(), c.checked_after);
        EXPECT_EQ(actions, c.actions);
        EXPECT_EQ(resumes, c.resumes);
        bar->dismiss();
    }
}

TEST_F(ConnectedBarTest, ClipboardSoundAndAdministratorWindowFollowTheSameRule) {
    show();
    int sound_on = 0;
    int sound_off = 0;
    int clipboard_resumes = 0;
    std::vector<std::uint32_t> admin_windows;
    poll(3, true, /*clipboard=*/true);
    bar->set_sound(
        true, false, [&](bool on) { ++(on ? sound_on : sound_off); }, "");
    bar->set_resume_controls(
        false, true, [] {}, [&] { ++clipboard_resumes; });
    bar->set_admin_control(true, false, [&](std::uint32_t window) { admin_windows.push_back(window); });
    ASSERT_TRUE(button("adminWindow")->isVisible());
    // The tiles made room for the administrator-window button.
    EXPECT_LT(button("soundToggle")->geometry().right(), button("adminWindow")->geometry().left());

    allow_tagged = true;
    {
        const auto injector = armed_injector();
        click(button("soundToggle"));      // on: undone
        click(button("adminWindow"));      // never by injected input
        click(button("clipboardToggle"));  // off: allowed
        settle();
        EXPECT_FALSE(button("soundToggle")->isChecked());
        EXPECT_EQ(sound_on, 0);
        EXPECT_TRUE(admin_windows.empty());
        EXPECT_EQ(clipboard_offs, 1);
        click(button("clipboardToggle"));  // on again: undone
        settle();
        EXPECT_FALSE(button("clipboardToggle")->isChecked());
        EXPECT_EQ(clipboard_resumes, 0);
    }
    click(button("soundToggle"));
    click(button("clipboardToggle"));
    click(button("adminWindow"));
    settle();
    EXPECT_EQ(sound_on, 1);
    EXPECT_EQ(clipboard_resumes, 1);
    ASSERT_EQ(admin_windows.size(), 1u);
    EXPECT_EQ(admin_windows.front(), static_cast<std::uint32_t>(bar->window()->winId()));

    // A failing administrator-window request becomes the bar's notice.
    bar->set_admin_control(true, false, [](std::uint32_t) { throw std::runtime_error("관리자 입력 준비 실패"); });
    click(button("adminWindow"));
    settle();
    ASSERT_NE(bar->window(), nullptr);
    EXPECT_EQ(static_cast<QLabel*>(widget("hint"))->text(), QStringLiteral("관리자 입력 준비 실패"));
    EXPECT_EQ(bar->window()->height(), 90);
    EXPECT_TRUE(actions.empty());
}

// The notice line under the bar shows one notice: the clipboard's about the
// user's latest copy over the sound's; the bar is as tall as it needs.
TEST_F(ConnectedBarTest, TheClipboardNoticeShowsUnderTheBarUntilItIsCleared) {
    show();
    QWidget* w = bar->window();
    const auto hint = [this] { return static_cast<QLabel*>(widget("hint")); };
    const std::string copy = "복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.";
    struct Step {
        const char* name;
        std::string clipboard, sound;
        QString shown;  // empty: no notice line
    } steps[] = {
        {"copy too long", copy, "", QString::fromStdString(copy)},
        {"and a sound notice", copy, "사운드 알림", QString::fromStdString(copy)},
        {"the copy shared", "", "사운드 알림", QStringLiteral("사운드 알림")},
        {"told again", copy, "", QString::fromStdString(copy)},
        {"none", "", "", QString()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        poll(3, true);
        bar->set_sound(
            true, false, [](bool) {}, step.sound);
        bar->set_clipboard_notice(step.clipboard);
        ASSERT_EQ(bar->window(), w);
        EXPECT_EQ(hint()->isVisibleTo(w), !step.shown.isEmpty());
        if (!step.shown.isEmpty()) {
            EXPECT_EQ(hint()->text(), step.shown);
            // Whole on its line.
            EXPECT_LE(hint()->fontMetrics().horizontalAdvance(step.shown), hint()->width());
        }
        EXPECT_EQ(w->height(), step.shown.isEmpty() ? 60 : 90);
    }
    EXPECT_TRUE(actions.empty());
}

TEST_F(ConnectedBarTest, EndingTheSessionRemovesTheBarFirst) {
    for (const bool by_escape : {false, true}) {
        SCOPED_TRACE(by_escape ? "Escape" : "연결 종료");
        actions.clear();
        show(6);
        QWidget* w = bar->window();
        if (by_escape) {
            click(widget("status"));
            ASSERT_TRUE(run_until([w] { return w->isActiveWindow(); }));
            ASSERT_EQ(xdotool(server->display(), {"key", "Escape"}), 0);
        } else {
            click(button("approve"));
        }
        ASSERT_TRUE(run_until([this] { return !actions.empty(); }));
        EXPECT_EQ(actions, (std::vector<Action>{{"SESSION", 6, true}}));
        EXPECT_EQ(bar_at_action, nullptr);
        EXPECT_EQ(bar->window(), nullptr);
    }
}

TEST_F(ConnectedBarTest, MenuMinimises) {
    show();
    QWidget* w = bar->window();
    click(widget("status"), 3);
    QMenu* menu = nullptr;
    ASSERT_TRUE(run_until([&] {
        menu = w->findChild<QMenu*>(QStringLiteral("barMenu"));
        return menu != nullptr && menu->isVisible();
    }));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), QStringLiteral("최소화"));
    click_at(menu->mapToGlobal(menu->actionGeometry(menu->actions().front()).center()));
    ASSERT_TRUE(run_until([w] { return w->isMinimized(); }));
    EXPECT_TRUE(actions.empty());
}

}  // namespace
