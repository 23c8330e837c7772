// test-labels: unit
// The session-history section of the settings screen on the app run
// in-process against a FakeRunner: entries come from the statuses the
// controller observes into the real history file, on the fake clock.
#include "app/settings/session_history_section.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <QComboBox>

#include "app/session/lan_controller.hpp"
#include "app/stores/session_history.hpp"
#include "app/testing/settings_fixture.hpp"
#include "app/ui/widget_kit.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::SettingsApp;

constexpr const char* kTest = "session_history_section_test";
constexpr std::int64_t kDay = 86'400'000;

Task<void> observe(SessionHistory& history, toolkit::EncodableMap status) {
    Task<void> observing = history.observe(std::move(status));
    co_await std::move(observing);
}

struct HistoryApp : SettingsApp {
    HistoryApp() {
        openSettings();
        section("history");
    }
    // The runner reports a session (or, with an empty id, its end) on the
    // next poll. A viewer session is handed to the store directly: the app
    // would open its viewer screen for it.
    void session(const std::string& id, const std::string& role, bool control, bool clipboard, bool sound = false) {
        if (id.empty()) {
            status()["phase"] = "closed";
        } else if (role == "viewer") {
            toolkit::EncodableMap viewer{{"phase", "active"},
                                         {"requestId", id},
                                         {"role", role},
                                         {"peerCode", "987654321"},
                                         {"peerIdentity", ""},
                                         {"controlGranted", control},
                                         {"clipboardGranted", clipboard},
                                         {"audioGranted", sound}};
            TaskScope scope;
            scope.start(observe(controller().history(), std::move(viewer)));
            settle();
            return;
        } else {
            status()["phase"] = "active";
            status()["requestId"] = id;
            status()["role"] = role;
            status()["peerCode"] = "987654321";
            status()["peerIdentity"] = "";
            status()["controlGranted"] = control;
            status()["clipboardGranted"] = clipboard;
            status()["audioGranted"] = sound;
        }
        poll();
    }
    const SessionHistory& history() { return controller().history(); }
    std::string read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST(SessionHistoryPageTest, EmptyHistory) {
    HistoryApp app;
    EXPECT_EQ(app.text("historyCount"), "이 PC의 최근 0개 세션");
    EXPECT_FALSE(app.enabled("exportSessionHistory"));
    EXPECT_FALSE(app.enabled("clearSessionHistory"));
    EXPECT_TRUE(app.shown("historyEmpty"));
    EXPECT_EQ(app.text("historyEmpty"), "아직 접속 기록이 없습니다.");
    EXPECT_EQ(app.find<QComboBox>(QStringLiteral("historyRetention"))->currentText().toStdString(), "최근 200건");
    app.screenshot(kTest, "empty");
}

TEST(SessionHistoryPageTest, RowsFollowTheObservedSessionsAndDeleteAsksFirst) {
    HistoryApp app;
    app.session("r1", "host", true, true, true);
    EXPECT_EQ(app.text("historyCount"), "이 PC의 최근 1개 세션");
    EXPECT_EQ(app.text("historyTitle-r1"), "987 654 321 · 연결 중");
    const std::string started = historyStamp(app.history().entries().at(0).started).toStdString();
    EXPECT_EQ(app.text("historySubtitle-r1"), started + " → —\n내 화면 공유 · 제어 · 텍스트 공유 · 사운드");
    app.session("", "", false, false);
    EXPECT_EQ(app.text("historyTitle-r1"), "987 654 321 · 종료");
    app.session("r2", "viewer", false, false);
    app.session("", "", false, false);
    EXPECT_EQ(app.text("historyCount"), "이 PC의 최근 2개 세션");
    EXPECT_EQ(app.text("historyTitle-r2"), "987 654 321 · 종료");
    const std::string subtitle = app.text("historySubtitle-r2");
    EXPECT_EQ(subtitle.substr(subtitle.find('\n') + 1), "상대 화면 보기");
    EXPECT_EQ(subtitle.find("—"), std::string::npos);
    EXPECT_FALSE(app.shown("historyEmpty"));
    EXPECT_TRUE(app.enabled("exportSessionHistory"));
    app.screenshot(kTest, "rows");

    // One entry: cancel keeps it, confirm removes it from the file too.
    app.click("historyDelete-r1");
    EXPECT_TRUE(app.shown("dialogDelete"));
    app.screenshot(kTest, "delete-dialog");
    app.click("cancelDelete");
    EXPECT_EQ(app.history().entries().size(), 2u);
    app.click("historyDelete-r1");
    app.click("confirmDelete");
    ASSERT_EQ(app.history().entries().size(), 1u);
    EXPECT_EQ(app.history().entries()[0].id, "r2");
    EXPECT_EQ(app.find<QWidget>(QStringLiteral("historyTitle-r1")), nullptr);
    EXPECT_EQ(SessionHistory::load(app.profile(), app.clock()).entries().size(), 1u);

    // All entries.
    app.click("clearSessionHistory");
    app.click("cancelDelete");
    EXPECT_EQ(app.history().entries().size(), 1u);
    app.click("clearSessionHistory");
    app.click("confirmDelete");
    EXPECT_TRUE(app.history().entries().empty());
    EXPECT_TRUE(app.shown("historyEmpty"));
    EXPECT_EQ(app.text("historyCount"), "이 PC의 최근 0개 세션");
}

Task<void> rename(LanController& controller, const LanController::LibraryEdit& edit) {
    Task<bool> editing = controller.editLibrary(edit);
    co_await std::move(editing);
}

TEST(SessionHistoryPageTest, TheAliasReplacesTheCodeAfterARename) {
    HistoryApp app;
    const std::string identity = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    app.status()["peerIdentity"] = identity;
    app.status()["phase"] = "active";
    app.status()["requestId"] = "r1";
    app.status()["role"] = "host";
    app.status()["peerCode"] = "987654321";
    app.poll();
    app.session("", "", false, false);
    EXPECT_EQ(app.text("historyTitle-r1"), "987 654 321 · 종료");
    const LanController::LibraryEdit edit = [identity](DeviceLibrary& library) {
        return library.update(identity, std::string("회의실 PC"));
    };
    TaskScope scope;
    scope.start(rename(app.controller(), edit));
    app.settle();
    EXPECT_EQ(app.text("historyTitle-r1"), "회의실 PC · 종료");
}

TEST(SessionHistoryPageTest, RetentionAsksAndPrunesAtOnce) {
    HistoryApp app;
    app.session("old", "host", false, false);
    app.session("", "", false, false);
    app.clock().advance(std::chrono::milliseconds(8 * kDay));
    app.settle();
    app.session("new", "viewer", false, false);
    app.session("", "", false, false);
    ASSERT_EQ(app.history().entries().size(), 2u);

    app.choose(QStringLiteral("historyRetention"), 7);
    EXPECT_TRUE(app.shown("dialogRetention"));
    app.screenshot(kTest, "retention-dialog");
    app.click("cancelRetention");
    EXPECT_EQ(app.history().retentionDays(), 0);
    EXPECT_EQ(app.find<QComboBox>(QStringLiteral("historyRetention"))->currentData().toInt(), 0);
    EXPECT_EQ(app.history().entries().size(), 2u);

    app.choose(QStringLiteral("historyRetention"), 7);
    app.click("confirmRetention");
    EXPECT_EQ(app.history().retentionDays(), 7);
    EXPECT_EQ(app.find<QComboBox>(QStringLiteral("historyRetention"))->currentText().toStdString(), "7일 (최대 200건)");
    ASSERT_EQ(app.history().entries().size(), 1u);
    EXPECT_EQ(app.history().entries()[0].id, "new");
    EXPECT_EQ(app.find<QWidget>(QStringLiteral("historyTitle-old")), nullptr);
}

TEST(SessionHistoryPageTest, ExportWritesTheCsvAndReplacesTheFile) {
    HistoryApp app;
    app.session("r1", "host", true, false);
    app.session("", "", false, false);
    const std::string path = (app.profile() / "history.csv").string();
    std::ofstream(path, std::ios::binary) << "an older and much longer file that must be replaced entirely";
    app.runner().script("zerav.desktop", "chooseHistoryExport", FakeRunner::Reply::ok(toolkit::EncodableValue(path)));
    app.click("exportSessionHistory");
    const std::string written = app.read(path);
    EXPECT_EQ(written, app.history().csv([](const std::string&) { return std::string(); }));
    EXPECT_EQ(written.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(written.find("\r\n"), std::string::npos);
    EXPECT_EQ(app.text("snackBarText"), kHistorySavedText);
    EXPECT_FALSE(app.shown("historyError"));

    // A folder that does not exist: the error, the page usable.
    const std::string missing = (app.profile() / "no-such-folder" / "history.csv").string();
    app.runner().script("zerav.desktop", "chooseHistoryExport",
                        FakeRunner::Reply::ok(toolkit::EncodableValue(missing)));
    app.click("exportSessionHistory");
    EXPECT_TRUE(app.shown("historyError"));
    EXPECT_FALSE(app.text("historyError").empty());
    EXPECT_TRUE(app.enabled("exportSessionHistory"));
    EXPECT_TRUE(app.enabled("clearSessionHistory"));
    EXPECT_FALSE(std::filesystem::exists(app.profile() / "no-such-folder"));
    app.screenshot(kTest, "export-failed");

    // Cancelled: nothing shown, nothing written.
    app.runner().script("zerav.desktop", "chooseHistoryExport", FakeRunner::Reply::ok(toolkit::EncodableValue()));
    app.click("exportSessionHistory");
    EXPECT_FALSE(app.shown("historyError"));
    EXPECT_EQ(app.read(path), written);
}

}  // namespace
}  // namespace app
