// test-labels: x11
// Korean typed into the text composer through a real input method: a private
// Xvfb, ibus with the Hangul engine, keys from xdotool. While a syllable is
// being composed nothing can be sent; polls do not break the composition;
// after the commit "보내기" sends exactly the committed text.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

#include "app/viewer/remote_text_composer.hpp"
#include "app/testing/viewer_fixture.hpp"
#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"
#include "testing/child_process.hpp"

namespace app {
namespace {

using remote::media::testing::PrivateXServer;
using testing::ViewerSession;

// Runs a command line to its end (before the QApplication exists); its
// standard output, trimmed, and its exit status.
std::string shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int code = ::pclose(pipe);
    if (status != nullptr) *status = code;
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
    return output;
}

// Waits for `done` with short pauses, at most about 20 s.
template <class Done>
bool waitFor(Done done) {
    for (int i = 0; i < 400; ++i) {
        if (done()) return true;
        ::usleep(50'000);
    }
    return false;
}

class RemoteTextComposerImeTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> server;
    static inline std::unique_ptr<test_support::ChildProcess> ibus;
    static inline std::unique_ptr<test_support::TempFolder> config;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(1280, 900);
        setenv("DISPLAY", server->display().c_str(), 1);
        config = std::make_unique<test_support::TempFolder>("ime-test");
        // ibus keeps its bus address under the configuration folder; no
        // session bus is needed with the in-memory configuration.
        setenv("XDG_CONFIG_HOME", config->path().c_str(), 1);
        setenv("XDG_CACHE_HOME", config->path().c_str(), 1);
        unsetenv("IBUS_ADDRESS");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        test_support::ChildOptions options;
        options.search_path = true;
        ibus = std::make_unique<test_support::ChildProcess>(
            std::vector<std::string>{"ibus-daemon", "--panel=disable", "--config=/usr/libexec/ibus-memconf",
                                     "--replace"},
            options);
        std::string address;
        ASSERT_TRUE(waitFor([&] {
            address = shell("ibus address 2>/dev/null");
            return address.rfind("unix:", 0) == 0;
        }));
        setenv("IBUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(waitFor([&] {
            int status = -1;
            shell("ibus engine hangul 2>/dev/null", &status);
            return status == 0 && shell("ibus engine 2>/dev/null") == "hangul";
        }));
        // Read when the application is made.
        setenv("QT_IM_MODULE", "ibus", 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        testing::application();
    }
    static void TearDownTestSuite() {
        if (ibus) ibus->stop(SIGTERM);
        ibus.reset();
        server.reset();
        config.reset();
    }
};

// Records the preedit strings the field receives.
class PreeditLog : public QObject {
public:
    std::vector<QString> preedits;
    std::vector<QString> commits;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::InputMethod) {
            const auto* input = static_cast<QInputMethodEvent*>(event);
            if (!input->preeditString().isEmpty()) preedits.push_back(input->preeditString());
            if (!input->commitString().isEmpty()) commits.push_back(input->commitString());
        }
        return false;
    }
};

TEST_F(RemoteTextComposerImeTest, HangulTypedThroughIbusIsSentOnlyAfterItsComposition) {
    ViewerSession app(Json{{"autoInput", false}});
    app.activate();
    app.find<QPushButton>("openTextComposer")->click();
    app.settle();
    auto* draft = app.find<QLineEdit>("remoteTextDraft");
    ASSERT_NE(draft, nullptr);
    auto* composer = app.viewer()->composer();
    QWidget* window = app.runner().window();
    window->activateWindow();
    window->raise();
    draft->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(testing::run_until([&] { return window->isActiveWindow() && draft->hasFocus(); }));
    PreeditLog log;
    draft->installEventFilter(&log);
    const auto key = [&](const char* name) {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(name)});
        ASSERT_TRUE(testing::run_until([&] { return xdotool.state() == QProcess::NotRunning; }));
        ASSERT_EQ(xdotool.exitCode(), 0) << name;
    };

    // ibus-hangul starts in Latin mode: switch to Hangul first.
    key("Hangul");
    const std::vector<std::pair<const char*, const char*>> steps = {{"g", "ㅎ"}, {"k", "하"}, {"s", "한"},
                                                                    {"r", "ㄱ"}, {"m", "그"}, {"f", "글"}};
    for (const auto& [name, preedit] : steps) {
        SCOPED_TRACE(name);
        key(name);
        const QString expected = QString::fromUtf8(preedit);
        ASSERT_TRUE(testing::run_until([&] { return !log.preedits.empty() && log.preedits.back() == expected; }))
            << (log.preedits.empty() ? std::string("no preedit") : log.preedits.back().toStdString());
        EXPECT_TRUE(composer->composing());
        EXPECT_FALSE(app.find<QPushButton>("sendText")->isEnabled());
        EXPECT_EQ(app.find<QLabel>("remoteTextError")->text(), QStringLiteral("한글 조합을 완료한 뒤 보내세요."));
        if (std::string(name) == "m") app.screenshot("remote_text_composer_ime_test", "composing");
        // Polls while composing leave the field and its composition alone.
        app.poll(2);
        EXPECT_EQ(app.find<QLineEdit>("remoteTextDraft"), draft);
        EXPECT_TRUE(composer->composing());
    }
    EXPECT_EQ(draft->text(), QStringLiteral("한"));
    ASSERT_EQ(log.commits, std::vector<QString>{QStringLiteral("한")});

    // Enter commits the last syllable (the field has no submit action).
    key("Return");
    ASSERT_TRUE(testing::run_until([&] { return !composer->composing() && draft->text() == QStringLiteral("한글"); }))
        << draft->text().toStdString();
    toolkit::testing::drain_events();
    EXPECT_TRUE(app.argumentsOf("sendText").empty());
    ASSERT_TRUE(app.find<QPushButton>("sendText")->isEnabled());
    app.find<QPushButton>("sendText")->click();
    app.settle();
    const auto sent = app.argumentsOf("sendText");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(textOr(sent[0], "text"), "한글");
    EXPECT_EQ(integerOr(sent[0], "generation", 0), 1);
    EXPECT_EQ(app.viewer()->composer(), nullptr);
}

}  // namespace
}  // namespace app
