// test-labels: x11
#include "runner/desktop_shell.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QDateTime>
#include <QFileDialog>
#include <QImage>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QStyleHints>
#include <QTreeView>
#include <QWindow>
#include <QWidget>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/testapp/tray_manager.hpp"
#include "runner/ui_window.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/method_channel.hpp"
#include "testing/temp_folder.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;
using runner::testing::TrayManager;
using test_support::TempFolder;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodReply;
using toolkit::testing::run_until;

// The X server's time of every left press a window other than `except`'s
// received, and the double clicks Qt made of them (its widget sees only the
// double click of the second press).
class PressRecorder : public QObject {
public:
    explicit PressRecorder(const QWidget& except) : except_(except.windowHandle()) { qApp->installEventFilter(this); }
    ~PressRecorder() override { qApp->removeEventFilter(this); }
    std::vector<std::uint64_t> presses;
    int double_clicks = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched->isWindowType() && watched != except_ &&
            (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            if (event->type() == QEvent::MouseButtonPress)
                presses.push_back(static_cast<QMouseEvent*>(event)->timestamp());
            else
                ++double_clicks;
        }
        return false;
    }

private:
    const QObject* except_;
};

class DesktopShellTest : public testing::Test {
public:
    static inline std::unique_ptr<PrivateXServer> server;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(800, 600);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        toolkit::testing::application();
    }
    static void TearDownTestSuite() { server.reset(); }

    static int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_on_display(server->display(), args);
    }

    // The app's side of "zerav.desktop": records "visibility" and calls methods.
    struct App {
        toolkit::MethodChannel channel;
        std::vector<bool> visibility;
        explicit App(toolkit::BinaryMessenger& messenger) : channel(messenger, "zerav.desktop") {
            channel.set_method_call_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
                if (call.method == "visibility") visibility.push_back(call.arguments.get<bool>());
                result.success();
            });
        }
        std::optional<MethodReply> call(const std::string& method) {
            std::optional<MethodReply> reply;
            channel.invoke_method(method, {}, [&](const MethodReply& r) { reply = r; });
            run_until([&] { return reply.has_value(); });
            return reply;
        }
    };
};

TEST_F(DesktopShellTest, TrayHidingShowingMenuAndMethods) {
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    int quits = 0;
    runner::DesktopShell shell(hub.runner(), &window, [&] { ++quits; });
    App app(hub.app());

    // No tray yet: nothing to hide to, and the app is not told.
    EXPECT_FALSE(shell.hide_to_tray());
    EXPECT_TRUE(window.isVisible());

    auto tray = std::make_unique<TrayManager>(server->display());
    ASSERT_TRUE(run_until([&] { return shell.tray_present(); }));
    ASSERT_TRUE(shell.hide_to_tray());
    ASSERT_TRUE(run_until([&] { return tray->docked() && app.visibility.size() == 1; }));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(app.visibility, std::vector<bool>({false}));

    // A double click on the docked icon shows the window; a single click does nothing.
    PressRecorder clicks(window);
    ASSERT_EQ(xdotool({"mousemove", std::to_string(tray->icon_x()), std::to_string(tray->icon_y())}), 0);
    ASSERT_EQ(xdotool({"click", "1"}), 0);
    ASSERT_TRUE(run_until([&] { return clicks.presses.size() == 1; })) << tray->describe();
    toolkit::testing::drain_events();
    EXPECT_FALSE(window.isVisible());
    // Qt takes two presses for a double click by the server's times. A
    // server held up between the two clicks stamps them further apart than
    // the interval: those were two single clicks, and the pair is clicked again.
    const auto interval = static_cast<std::uint64_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    for (int pair = 0; clicks.double_clicks == 0; ++pair) {
        ASSERT_LT(pair, 5) << "the server stamped every pair of clicks too far apart";
        const std::size_t before = clicks.presses.size();
        ASSERT_EQ(xdotool({"click", "--repeat", "2", "--delay", "60", "1"}), 0);
        ASSERT_TRUE(run_until([&] { return clicks.presses.size() == before + 2; })) << tray->describe();
        toolkit::testing::drain_events();
        const std::uint64_t apart = clicks.presses[before + 1] - clicks.presses[before];
        if (clicks.double_clicks == 0) {
            ASSERT_GE(apart, interval) << "two clicks " << apart << " ms apart were no double click";
            std::fprintf(stderr, "the clicks were stamped %llu ms apart; clicking again\n",
                         static_cast<unsigned long long>(apart));
        }
    }
    ASSERT_TRUE(run_until([&] { return app.visibility.size() == 2; }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(app.visibility.back(), true);

    // The tray exits while the window hides in it: the window comes back.
    ASSERT_TRUE(shell.hide_to_tray());
    ASSERT_TRUE(run_until([&] { return app.visibility.size() == 3; }));
    tray.reset();
    ASSERT_TRUE(run_until([&] { return app.visibility.size() == 4; }));
    EXPECT_EQ(app.visibility, std::vector<bool>({false, true, false, true}));
    EXPECT_TRUE(window.isVisible());

    // The menu: exactly its two items, in order; the second quits.
    std::vector<QString> items;
    for (QAction* action : shell.tray_menu()->actions()) items.push_back(action->text());
    EXPECT_EQ(items, std::vector<QString>({"ZERAV 열기", "종료"}));
    // Dark like the program's other windows: light text on a dark ground.
    EXPECT_LT(qGray(shell.tray_menu()->palette().color(QPalette::Base).rgb()), 64);
    EXPECT_LT(qGray(shell.tray_menu()->palette().color(QPalette::Window).rgb()), 64);
    EXPECT_GT(qGray(shell.tray_menu()->palette().color(QPalette::Text).rgb()), 192);
    shell.tray_menu()->actions()[1]->trigger();
    EXPECT_EQ(quits, 1);

    // "version" and "quit".
    const auto version = app.call("version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->kind, toolkit::ReplyKind::success);
    // A build tree is not the Debian package's copy.
    EXPECT_EQ(version->value, EncodableValue(EncodableMap{{"version", EncodableValue("0.3.8+30")},
                                                          {"build", EncodableValue(std::int32_t{30})},
                                                          {"packageManaged", EncodableValue(false)}}));
    const auto quit = app.call("quit");
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->kind, toolkit::ReplyKind::success);
    EXPECT_EQ(quit->value, EncodableValue());
    EXPECT_TRUE(run_until([&] { return quits == 2; }));
    EXPECT_EQ(app.call("nothing")->kind, toolkit::ReplyKind::not_implemented);
}

// The texts of the message shown at the tray icon, when one is shown.
std::optional<QString> tray_message() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() != QLatin1String("trayNotice") || !top->isVisible()) continue;
        QString texts;
        for (const QLabel* label : top->findChildren<QLabel*>()) texts += label->text() + QLatin1Char('\n');
        return texts;
    }
    return std::nullopt;
}

// The tray icon's menu as the app draws its menus: the app's font at 14 px,
// items 8 px above and below their text, on the dark surface.
TEST_F(DesktopShellTest, TheTrayMenuLooksLikeTheAppsMenus) {
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    runner::DesktopShell shell(hub.runner(), &window, [] {});
    QMenu* menu = shell.tray_menu();
    menu->popup(QPoint(200, 200));
    ASSERT_TRUE(run_until([menu] { return menu->isVisible(); }));
    toolkit::testing::drain_events();
    for (QAction* action : menu->actions()) {
        SCOPED_TRACE(action->text().toStdString());
        EXPECT_GE(menu->actionGeometry(action).height(), 32);
    }
    EXPECT_EQ(menu->font().family().toStdString(), "Noto Sans CJK KR");
    EXPECT_EQ(menu->font().pixelSize(), 14);
    const QImage drawn = menu->grab().toImage();
    EXPECT_LT(qGray(drawn.pixel(drawn.width() / 2, drawn.height() / 2 + 10)), 60);
    menu->hide();
}

TEST_F(DesktopShellTest, TheFirstCloseToTheTraySaysWhereTheWindowWent) {
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    runner::DesktopShell shell(hub.runner(), &window, [] {});
    App app(hub.app());
    TrayManager tray(server->display());
    ASSERT_TRUE(run_until([&] { return shell.tray_present(); }));

    // Started in the background: hidden without a word.
    ASSERT_TRUE(shell.hide_to_tray());
    ASSERT_TRUE(run_until([&] { return tray.docked(); })) << tray.describe();
    toolkit::testing::drain_events();
    EXPECT_FALSE(tray_message());
    shell.show_from_tray();

    // The close button, the first time: hidden, and the message says where.
    ASSERT_TRUE(shell.close_to_tray());
    EXPECT_FALSE(window.isVisible());
    std::optional<QString> message;
    ASSERT_TRUE(run_until([&] { return (message = tray_message()).has_value(); }));
    EXPECT_TRUE(message->contains(QString::fromUtf8(runner::kClosedToTrayText))) << message->toStdString();
    // The place has the one name the app's own texts give it.
    EXPECT_TRUE(message->contains(QStringLiteral("트레이에서"))) << message->toStdString();
    EXPECT_FALSE(message->contains(QStringLiteral("알림 영역"))) << message->toStdString();
    // Dark like the program's windows, not Qt's light yellow balloon.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() != QLatin1String("trayNotice")) continue;
        const QImage drawn = top->grab().toImage();
        EXPECT_LT(qGray(drawn.pixel(drawn.width() / 2, drawn.height() - 4)), 60);
        EXPECT_TRUE(QRect(0, 0, 800, 600).contains(top->frameGeometry())) << top->x() << "," << top->y();
        // By the icon, wherever the tray put it (here at the bottom left):
        // just above it.
        EXPECT_LE(top->geometry().bottom(), tray.icon_y());
        EXPECT_GT(top->geometry().bottom(), tray.icon_y() - 60) << top->y() << " icon at " << tray.icon_y();
        EXPECT_LT(top->geometry().left(), tray.icon_x() + 200) << top->x();
    }
    // The window back: the message about where it went goes.
    shell.show_from_tray();
    ASSERT_TRUE(run_until([] { return !tray_message(); }));

    // Later closes only hide.
    ASSERT_TRUE(shell.close_to_tray());
    toolkit::testing::drain_events();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(tray_message());
    ASSERT_TRUE(run_until([&] { return app.visibility.size() == 5; }));
    EXPECT_EQ(app.visibility, std::vector<bool>({false, true, false, true, false}));
}

// The first time the icon shows is the first close: the tray takes the icon
// in only after the message was asked for, and the message waits for the
// icon's place instead of standing where the icon's window was before.
TEST_F(DesktopShellTest, TheFirstMessageWaitsUntilTheTrayTookTheIcon) {
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    runner::DesktopShell shell(hub.runner(), &window, [] {});
    App app(hub.app());
    TrayManager tray(server->display());
    ASSERT_TRUE(run_until([&] { return shell.tray_present(); }));

    ASSERT_TRUE(shell.close_to_tray());
    // The tray answers the icon's request to dock only now, after the close.
    toolkit::testing::drain_events();
    QWidget* notice = nullptr;
    ASSERT_TRUE(run_until([&] {
        tray.docked();
        notice = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == QLatin1String("trayNotice") && top->isVisible()) notice = top;
        // Shown, and by the icon (at the bottom left): just above it. (On a
        // loaded machine the tray may take the icon in only after the
        // message showed at the screen's corner; it then moves.)
        return notice != nullptr && notice->geometry().bottom() <= tray.icon_y() &&
               notice->geometry().bottom() > tray.icon_y() - 60 && notice->geometry().left() < tray.icon_x() + 200;
    })) << tray.describe()
        << (notice != nullptr ? " message at " + std::to_string(notice->x()) + "," + std::to_string(notice->y())
                              : std::string());
    EXPECT_TRUE(tray_message()->contains(QString::fromUtf8(runner::kClosedToTrayText)));
    shell.show_from_tray();
    ASSERT_TRUE(run_until([] { return !tray_message(); }));
}

// Closed while a session runs, the window goes to the tray as ever, but the
// message says that the connection goes on and how to end it, not that the
// program waits for requests; closed later without a session, the message
// about waiting comes once.
TEST_F(DesktopShellTest, ClosedDuringASessionTheMessageSaysTheConnectionGoesOn) {
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(100, 100, 300, 200);
    window.show();
    runner::DesktopShell shell(hub.runner(), &window, [] {});
    App app(hub.app());
    TrayManager tray(server->display());
    ASSERT_TRUE(run_until([&] { return shell.tray_present(); }));

    ASSERT_TRUE(shell.close_to_tray(true));
    EXPECT_FALSE(window.isVisible());
    std::optional<QString> message;
    ASSERT_TRUE(run_until([&] {
        tray.docked();
        return (message = tray_message()).has_value();
    }));
    EXPECT_TRUE(message->contains(QString::fromUtf8(runner::kClosedInSessionText))) << message->toStdString();
    EXPECT_TRUE(message->contains(QStringLiteral("연결은 계속됩니다"))) << message->toStdString();
    EXPECT_TRUE(message->contains(QStringLiteral("연결 종료"))) << message->toStdString();
    EXPECT_FALSE(message->contains(QStringLiteral("연결 요청을 기다립니다"))) << message->toStdString();
    // Its lines are read whole: the text has the height its width needs.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() != QLatin1String("trayNotice") || !top->isVisible()) continue;
        auto* body = top->findChild<QLabel*>(QStringLiteral("trayNoticeText"));
        ASSERT_NE(body, nullptr);
        EXPECT_GE(body->height(), body->heightForWidth(body->width())) << body->width();
        EXPECT_TRUE(top->rect().contains(body->geometry()));
    }
    shell.show_from_tray();
    ASSERT_TRUE(run_until([] { return !tray_message(); }));

    // Again during a session: only hidden.
    ASSERT_TRUE(shell.close_to_tray(true));
    toolkit::testing::drain_events();
    EXPECT_FALSE(tray_message());
    shell.show_from_tray();

    // Without a session, the first time: the message about waiting.
    ASSERT_TRUE(shell.close_to_tray(false));
    ASSERT_TRUE(run_until([&] { return (message = tray_message()).has_value(); }));
    EXPECT_TRUE(message->contains(QString::fromUtf8(runner::kClosedToTrayText))) << message->toStdString();
    shell.show_from_tray();
}

TEST_F(DesktopShellTest, TheFileDialogsAnswerTheTypedPathOrNull) {
    TempFolder temp;
    const fs::path picture = temp.path() / "face.png";
    std::ofstream(picture) << "png";
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(0, 0, 700, 500);
    window.show();
    auto shell = std::make_unique<runner::DesktopShell>(hub.runner(), &window, [] {});
    App app(hub.app());

    struct Case {
        const char* name;
        const char* method;
        std::string typed;  // empty: Escape
        EncodableValue expected;
    };
    const std::vector<Case> cases = {
        {"an image", "chooseDeviceImage", picture.string(), EncodableValue(picture.string())},
        {"no image", "chooseDeviceImage", "", EncodableValue()},
        {"an export, with the default suffix", "chooseHistoryExport", (temp.path() / "history").string(),
         EncodableValue((temp.path() / "history.csv").string())},
        {"no export", "chooseHistoryExport", "", EncodableValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<MethodReply> reply;
        app.channel.invoke_method(c.method, {}, [&](const MethodReply& r) { reply = r; });
        QWidget* dialog = nullptr;
        ASSERT_TRUE(run_until([&] {
            dialog = QApplication::activeModalWidget();
            return dialog != nullptr && dialog->isVisible() && dialog->isActiveWindow();
        }));
        toolkit::testing::drain_events();
        if (c.typed.empty()) {
            ASSERT_EQ(xdotool({"key", "Escape"}), 0);
        } else {
            ASSERT_EQ(xdotool({"key", "ctrl+a"}), 0);
            ASSERT_EQ(xdotool({"type", "--delay", "5", c.typed}), 0);
            ASSERT_EQ(xdotool({"key", "Return"}), 0);
        }
        ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
        EXPECT_EQ(reply->kind, toolkit::ReplyKind::success);
        EXPECT_EQ(reply->value, c.expected);
        run_until([] { return QApplication::activeModalWidget() == nullptr; });
    }

    // A dialog still open when the shell goes answers null.
    std::optional<MethodReply> reply;
    app.channel.invoke_method("chooseDeviceImage", {}, [&](const MethodReply& r) { reply = r; });
    ASSERT_TRUE(run_until([&] { return QApplication::activeModalWidget() != nullptr; }));
    shell.reset();
    ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->kind, toolkit::ReplyKind::success);
    EXPECT_EQ(reply->value, EncodableValue());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The dialog's list says each entry's type in Korean, as the rest of the
// dialog does: never Qt's English "Folder" or "png File".
TEST_F(DesktopShellTest, TheFileDialogsTypeColumnSpeaksKorean) {
    TempFolder temp;
    fs::create_directory(temp.path() / "photos");
    std::ofstream(temp.path() / "face.png") << "png";
    std::ofstream(temp.path() / "notes") << "text";
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(0, 0, 700, 500);
    window.show();
    runner::DesktopShell shell(hub.runner(), &window, [] {});
    App app(hub.app());
    std::optional<MethodReply> reply;
    app.channel.invoke_method("chooseDeviceImage", {}, [&](const MethodReply& r) { reply = r; });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(run_until([&] {
        dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        return dialog != nullptr && dialog->isVisible();
    }));
    // Every file shows, so that the entry without a suffix is listed too.
    dialog->setNameFilter(QStringLiteral("* (*)"));
    dialog->setDirectory(QString::fromStdString(temp.path().string()));
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(list, nullptr);
    const auto type_of = [&](const char* name) {
        const QAbstractItemModel* model = list->model();
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < model->rowCount(root); ++row) {
            if (model->index(row, 0, root).data().toString() == QLatin1String(name))
                return model->index(row, 2, root).data().toString().toStdString();
        }
        return std::string("<not listed>");
    };
    struct Case {
        const char* name;
        const char* type;
    };
    for (const Case& c : {Case{"photos", "폴더"}, Case{"face.png", "PNG 파일"}, Case{"notes", "파일"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(run_until([&] { return type_of(c.name) == c.type; })) << type_of(c.name);
    }
    dialog->reject();
    ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
    EXPECT_EQ(reply->value, EncodableValue());
}

// The size and date columns read as the desktop's own file windows write
// them in Korean: whole kilobytes rounded up, "yyyy-MM-dd 오전/오후 h:mm".
TEST_F(DesktopShellTest, TheFileDialogsSizeAndDateColumnsReadTheKoreanWay) {
    TempFolder temp;
    struct Case {
        const char* name;
        std::size_t bytes;  // none: a folder
        QDateTime modified;
        const char* size;
        const char* date;
    };
    const QDate day(2026, 12, 16);
    const std::vector<Case> cases = {
        {"empty.png", 0, QDateTime(day, QTime(0, 5)), "0KB", "2026-12-16 오전 12:05"},
        {"one.png", 1, QDateTime(day, QTime(9, 7)), "1KB", "2026-12-16 오전 9:07"},
        {"exact.png", 1024, QDateTime(day, QTime(12, 0)), "1KB", "2026-12-16 오후 12:00"},
        {"over.png", 1034, QDateTime(day, QTime(21, 17)), "2KB", "2026-12-16 오후 9:17"},
        {"large.png", 1263616, QDateTime(QDate(2025, 1, 2), QTime(23, 59)), "1,234KB", "2025-01-02 오후 11:59"},
        {"photos", std::size_t(-1), QDateTime(day, QTime(8, 30)), "", "2026-12-16 오전 8:30"},
    };
    for (const Case& c : cases) {
        const fs::path path = temp.path() / c.name;
        if (c.bytes == std::size_t(-1)) {
            fs::create_directory(path);
        } else {
            std::ofstream(path) << std::string(c.bytes, 'x');
        }
        const timespec when{static_cast<time_t>(c.modified.toSecsSinceEpoch()), 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << c.name;
    }
    toolkit::MessengerHub hub;
    QWidget window;
    window.setGeometry(0, 0, 700, 500);
    window.show();
    runner::DesktopShell shell(hub.runner(), &window, [] {});
    App app(hub.app());
    std::optional<MethodReply> reply;
    app.channel.invoke_method("chooseDeviceImage", {}, [&](const MethodReply& r) { reply = r; });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(run_until([&] {
        dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        return dialog != nullptr && dialog->isVisible();
    }));
    dialog->setDirectory(QString::fromStdString(temp.path().string()));
    auto* list = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(list, nullptr);
    // The texts of one entry's row as the list shows them: size and date.
    const auto row_of = [&](const char* name) {
        const QAbstractItemModel* model = list->model();
        const QModelIndex root = list->rootIndex();
        for (int row = 0; row < model->rowCount(root); ++row) {
            if (model->index(row, 0, root).data().toString() == QLatin1String(name))
                return model->index(row, 1, root).data().toString().toStdString() + " | " +
                       model->index(row, 3, root).data().toString().toStdString();
        }
        return std::string("<not listed>");
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = std::string(c.size) + " | " + c.date;
        EXPECT_TRUE(run_until([&] { return row_of(c.name) == expected; })) << row_of(c.name);
        // Shown whole, not cut to "2026-1…후 9:17".
        EXPECT_GT(list->header()->sectionSize(3), list->fontMetrics().horizontalAdvance(QString::fromUtf8(c.date)))
            << list->header()->sectionSize(3);
    }
    dialog->reject();
    ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
}

// A bridge whose close completes on a thread of its own.
class ThreadBridge : public runner::WindowBridge {
public:
    ThreadBridge(std::vector<std::string>& log, runner::UiWindow*& window) : log_(log), window_(window) {}
    ~ThreadBridge() override {
        if (worker_.joinable()) worker_.join();
        log_.push_back(window_ != nullptr && window_->shell() == nullptr ? "bridge deleted after the shell"
                                                                         : "bridge deleted");
    }
    void close(std::function<void()> closed) override {
        log_.push_back("close");
        worker_ = std::thread([closed] { closed(); });
    }

private:
    std::vector<std::string>& log_;
    runner::UiWindow*& window_;
    std::thread worker_;
};

TEST_F(DesktopShellTest, WithoutATrayCloseMinimisesAndQuitClosesTheBridgeFirst) {
    TempFolder temp;
    fs::create_directory(temp.path() / "data");
    fs::copy_file(TOOLKIT_TEST_APP, temp.path() / "data" / "app.so");
    std::vector<std::string> log;
    runner::UiWindow* window_ptr = nullptr;
    int destroyed = 0;
    runner::UiWindow::Options options;
    options.bridge = [&](toolkit::PluginRegistrar& registrar, QWidget*, QWidget*) {
        EXPECT_EQ(registrar.name(), "LanMediaBridge");
        return std::make_unique<ThreadBridge>(log, window_ptr);
    };
    options.on_destroyed = [&] {
        log.push_back("destroyed");
        ++destroyed;
    };
    runner::UiWindow window(toolkit::Project{temp.path() / "data", {}}, options);
    window_ptr = &window;
    ASSERT_TRUE(window.create());
    std::vector<bool> seen;  // "visibility" as the test app saw it
    toolkit::MethodChannel test(window.engine()->plugin_registrar("LanMediaBridge").messenger(), "toolkit.test");
    test.set_method_call_handler([&](const toolkit::MethodCall& call, toolkit::MethodResult result) {
        if (call.method == "visibilitySeen") seen.push_back(call.arguments.get<bool>());
        result.success();
    });
    ASSERT_TRUE(run_until([&] { return window.isVisible(); }));
    // 1280 x 900 bounded by the 800 x 600 screen, and on it.
    EXPECT_EQ(window.geometry(), QRect(0, 0, 800, 600));

    // No tray: the close button minimises and the app hears nothing.
    window.close();
    ASSERT_TRUE(run_until([&] { return window.isMinimized(); }));
    toolkit::testing::drain_events();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(log.empty());

    // Quit: the bridge closes (on its own thread), repeated closes change
    // nothing, then the shell, the bridge and the engine go.
    window.request_quit();
    window.request_quit();
    window.close();
    ASSERT_TRUE(run_until([&] { return destroyed == 1; }));
    window.close();
    toolkit::testing::drain_events();
    EXPECT_EQ(log, std::vector<std::string>({"close", "bridge deleted after the shell", "destroyed"}));
    EXPECT_EQ(window.engine(), nullptr);
    EXPECT_FALSE(window.isVisible());
}

// A bridge that only closes.
class QuietBridge : public runner::WindowBridge {
public:
    void close(std::function<void()> closed) override { closed(); }
};

// The bridge gets the view already inside the main window: the viewer's input
// follows the view's window, and the keys go to the window that has the
// focus. A view without a parent would get an X window of its own and its
// input filter would never see a key.
TEST_F(DesktopShellTest, TheBridgeGetsTheViewInsideTheMainWindow) {
    TempFolder temp;
    fs::create_directory(temp.path() / "data");
    fs::copy_file(TOOLKIT_TEST_APP, temp.path() / "data" / "app.so");
    QWidget* seen_window = nullptr;
    QWidget* seen_main = nullptr;
    bool destroyed = false;
    runner::UiWindow::Options options;
    options.bridge = [&](toolkit::PluginRegistrar&, QWidget* main_window, QWidget* view) {
        seen_window = view->window();
        seen_main = main_window;
        return std::make_unique<QuietBridge>();
    };
    options.on_destroyed = [&] { destroyed = true; };
    runner::UiWindow window(toolkit::Project{temp.path() / "data", {}}, options);
    ASSERT_TRUE(window.create());
    EXPECT_EQ(seen_main, &window);
    EXPECT_EQ(seen_window, &window);
    ASSERT_TRUE(run_until([&] { return window.isVisible(); }));
    EXPECT_EQ(window.engine()->view()->internalWinId(), 0u);
    window.request_quit();
    window.close();
    ASSERT_TRUE(run_until([&] { return destroyed; }));
}

}  // namespace
