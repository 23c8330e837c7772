// test-labels: x11
// Korean typed into the text composer through a real input method: a private
// Xvfb, ibus with the Hangul engine, keys from xdotool. While a syllable is
// being composed nothing can be sent; polls do not break the composition;
// after the commit "보내기" sends exactly the committed text.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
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
    static inline pid_t ibus = -1;
    static inline std::filesystem::path config;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(1280, 900);
        setenv("DISPLAY", server->display().c_str(), 1);
        std::string pattern = (std::filesystem::temp_directory_path() / "ime-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        config = pattern;
        // ibus keeps its bus address under the configuration folder; no
        // session bus is needed with the in-memory configuration.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CACHE_HOME", config.c_str(), 1);
        unsetenv("IBUS_ADDRESS");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::vector<std::string> args = {"ibus-daemon", "--panel=disable", "--config=/usr/libexec/ibus-memconf",
                                         "--replace"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawnp(&ibus, "ibus-daemon", nullptr, nullptr, argv.data(), environ), 0);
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
        if (ibus > 0) {
            ::kill(ibus, SIGTERM);
            ::waitpid(ibus, nullptr, 0);
            ibus = -1;
        }
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(config, ignored);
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
    const std::vector<std::pair<const char*, const char*>> steps = {
        {"g", "ㅎ"}, {"k", "하"}, {"s", "한"}, {"r", "ㄱ"}, {"m", "그"}, {"f", "글"}};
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
