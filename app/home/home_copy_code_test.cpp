// test-labels: x11
// "코드 복사" on a real X server: another program reads the grouped code from
// the clipboard while the app's event loop turns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QToolButton>
#include <QWindow>

#include "app/home/home_page.hpp"
#include "app/testing/app_harness.hpp"
#include "remote/media/x11_test_server.hpp"

namespace app {
namespace {

using remote::media::testing::PrivateXServer;

class HomeCopyCodeTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(1280, 900);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        testing::application();
    }
    static void TearDownTestSuite() { server.reset(); }
};

// Records, in order, the notice being drawn and the clipboard changing.
class Order : public QObject {
public:
    std::vector<std::string> seen;

    Order() {
        qApp->installEventFilter(this);
        connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) seen.push_back("clipboard");
        });
    }
    ~Order() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->objectName() == QStringLiteral("snackBarText")) {
            seen.push_back("notice");
        }
        return false;
    }
};

TEST_F(HomeCopyCodeTest, CopiedCodeIsOnTheClipboardForOtherPrograms) {
    testing::AppHarness app;
    app.status()["localCode"] = "123456789";
    app.status()["listening"] = true;
    app.start();
    app.poll();
    app.find<QToolButton>("copyLocalCode")->click();
    app.settle();
    auto* snack = app.find<QLabel>("snackBarText");
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text().toStdString(), kCopiedCodeText);

    QProcess reader;
    reader.start(QStringLiteral("xclip"),
                 {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
    ASSERT_TRUE(testing::run_until([&] { return reader.state() == QProcess::NotRunning; }));
    EXPECT_EQ(reader.exitCode(), 0);
    EXPECT_EQ(reader.readAllStandardOutput().toStdString(), "123 456 789");

    // The snack bar goes after 4 seconds of the app's clock.
    app.clock().advance(std::chrono::milliseconds(3900));
    app.settle();
    EXPECT_NE(app.find("snackBar"), nullptr);
    app.clock().advance(std::chrono::milliseconds(100));
    app.settle();
    EXPECT_EQ(app.find("snackBar"), nullptr);
}

// Taking the X clipboard waits on the X server (a round trip behind whatever
// the server still has to do, e.g. screen captures while this PC is shared):
// the notice is drawn before that, not after.
TEST_F(HomeCopyCodeTest, TheNoticeIsDrawnBeforeTheClipboardIsTaken) {
    testing::AppHarness app;
    app.status()["localCode"] = "749336948";
    app.status()["listening"] = true;
    app.start();
    app.poll();
    app.runner().window()->show();
    ASSERT_TRUE(testing::run_until([&] { return app.runner().window()->windowHandle()->isExposed(); }));
    Order order;
    app.find<QToolButton>("copyLocalCode")->click();
    app.settle();
    ASSERT_TRUE(testing::run_until([&] { return order.seen.size() >= 2; }));
    EXPECT_EQ(order.seen.at(0), "notice");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "749 336 948");
    app.screenshot("home_copy_code_test", "notice");
}

}  // namespace
}  // namespace app
