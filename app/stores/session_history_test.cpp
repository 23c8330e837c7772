// test-labels: unit
#include "app/stores/session_history.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/failure.hpp"
#include "app/testing/test_support.hpp"
#include "remote/identity/profile_file.hpp"
#include "app/core/text.hpp"
#include "testing/temp_folder.hpp"

namespace app {

void PrintTo(const SessionEntry& e, std::ostream* out) {
    *out << "{" << e.id << ", " << e.peer << ", " << e.code << ", " << e.role << ", " << e.started << ", "
         << (e.ended ? std::to_string(*e.ended) : "none") << ", " << e.control << ", " << e.clipboard << ", "
         << e.outcome << ", " << e.sound << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeClock;
using testing::runTask;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr std::int64_t kDay = 86'400'000;

class SessionHistoryTest : public ::testing::Test {
protected:
    SessionHistoryTest() { testing::application(); }

    fs::path file() const { return folder_ / SessionHistory::kFileName; }
    std::int64_t now() const { return millisecondsSinceEpoch(clock_.utcNow()); }
    SessionHistory load() { return SessionHistory::load(folder_, clock_); }
    void writeFile(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
    std::string readFile() const {
        std::ifstream in(file(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    test_support::TempFolder temp_{"session-history"};
    std::filesystem::path folder_ = temp_.path();
    FakeClock clock_;
};

EncodableMap active(const std::string& id, bool control = false, bool clipboard = false, bool sound = false) {
    return EncodableMap{{"phase", EncodableValue("active")},
                        {"audioGranted", EncodableValue(sound)},
                        {"requestId", EncodableValue(id)},
                        {"role", EncodableValue("viewer")},
                        {"peerIdentity", EncodableValue("PEERIDENTITY")},
                        {"peerCode", EncodableValue("123456789")},
                        {"controlGranted", EncodableValue(control)},
                        {"clipboardGranted", EncodableValue(clipboard)}};
}

EncodableMap phase(const std::string& name) { return EncodableMap{{"phase", EncodableValue(name)}}; }

SessionEntry entry(std::string id, std::string outcome, std::int64_t started, std::optional<std::int64_t> ended) {
    return SessionEntry{std::move(id), "", "", "host", started, ended, false, false, std::move(outcome)};
}

TEST_F(SessionHistoryTest, ASessionEndsByThePhaseThatFollowsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"closed", "closed"}, {"failed", "failed"}, {"idle", "interrupted"}, {"listening", "interrupted"}};
    for (const auto& [ending, outcome] : cases) {
        SCOPED_TRACE(ending);
        fs::remove(file());
        SessionHistory history = load();
        runTask(history.observe(active("r1", true)));
        const std::int64_t started = now();
        clock_.advance(5s);
        runTask(history.observe(active("r1", true)));  // still the same session: no new entry
        runTask(history.observe(phase(ending)));
        const SessionEntry expected{"r1",           "PEERIDENTITY", "123456789", "viewer", started,
                                    started + 5000, true,           false,       outcome};
        ASSERT_EQ(history.entries(), std::vector<SessionEntry>{expected});
        EXPECT_EQ(load().entries(), history.entries());
        // Nothing changes any more: the session is no longer tracked.
        clock_.advance(1s);
        runTask(history.observe(phase(ending)));
        EXPECT_EQ(history.entries(), std::vector<SessionEntry>{expected});
    }
}

TEST_F(SessionHistoryTest, ADirectSwitchOfRequestIdsClosesTheFirstAndOpensTheSecond) {
    SessionHistory history = load();
    runTask(history.observe(active("first")));
    clock_.advance(2s);
    runTask(history.observe(active("second")));
    ASSERT_EQ(history.entries().size(), 2u);
    EXPECT_EQ(history.entries()[0].id, "second");
    EXPECT_EQ(history.entries()[0].outcome, "active");
    EXPECT_EQ(history.entries()[0].ended, std::nullopt);
    EXPECT_EQ(history.entries()[1].id, "first");
    EXPECT_EQ(history.entries()[1].outcome, "interrupted");
    EXPECT_EQ(history.entries()[1].ended, now());
}

TEST_F(SessionHistoryTest, ALateControlGrantUpdatesTheEntryOnTheNextPoll) {
    SessionHistory history = load();
    runTask(history.observe(active("r", false, false)));
    runTask(history.observe(active("r", true, false)));
    runTask(history.observe(active("r", true, true)));
    runTask(history.observe(active("r", true, true, true)));
    ASSERT_EQ(history.entries().size(), 1u);
    EXPECT_TRUE(history.entries()[0].control);
    EXPECT_TRUE(history.entries()[0].clipboard);
    EXPECT_TRUE(history.entries()[0].sound);
    EXPECT_TRUE(load().entries()[0].control);
    EXPECT_TRUE(load().entries()[0].clipboard);
    EXPECT_TRUE(load().entries()[0].sound);
    // The host's mute later does not undo the sound that was shared.
    runTask(history.observe(active("r", true, true, false)));
    runTask(history.observe(phase("closed")));
    EXPECT_TRUE(load().entries()[0].sound);
}

// The two sides of one session record the same: control granted at any
// time stays recorded however it ended before the session did (the host's
// liveness check when the viewer went away, the host's user, the host's end
// seen a poll before the viewer's), while the clipboard follows the grant.
// A session whose connection went away ends as a failure, on both sides.
TEST_F(SessionHistoryTest, ControlGrantedOnceStaysRecordedAndALostConnectionIsNoOrderedEnd) {
    struct Case {
        const char* name;
        std::vector<std::pair<bool, bool>> polls;  // control, clipboard of each active poll
        std::int64_t reason;                       // "coreReason" of the closed status
        bool control, clipboard;
        const char* outcome;
    };
    const Case cases[] = {
        {"taken back by the liveness check, then lost", {{true, true}, {false, true}}, 15, true, true, "failed"},
        {"lost with control", {{true, false}}, 15, true, false, "failed"},
        {"granted late, revoked, stopped by the peer",
         {{false, true}, {true, true}, {false, false}},
         16,
         true,
         false,
         "closed"},
        {"view only, stopped by the peer", {{false, true}, {false, true}}, 16, false, true, "closed"},
    };
    for (const Case& c : cases) {
        for (const char* role : {"host", "viewer"}) {
            SCOPED_TRACE(std::string(c.name) + " on the " + role);
            fs::remove(file());
            SessionHistory history = load();
            for (const auto& [control, clipboard] : c.polls) {
                EncodableMap status = active("r", control, clipboard);
                status["role"] = EncodableValue(role);
                runTask(history.observe(status));
            }
            EncodableMap closed = phase("closed");
            closed["coreReason"] = EncodableValue(c.reason);
            runTask(history.observe(closed));
            const std::vector<SessionEntry> entries = load().entries();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].control, c.control);
            EXPECT_EQ(entries[0].clipboard, c.clipboard);
            EXPECT_EQ(entries[0].outcome, c.outcome);
        }
    }
}

// Sound shared from the start, on either side, is recorded with the session.
TEST_F(SessionHistoryTest, SharedSoundIsRecorded) {
    for (const char* role : {"host", "viewer"}) {
        SCOPED_TRACE(role);
        fs::remove(file());
        SessionHistory history = load();
        EncodableMap status = active("r", false, false, true);
        status["role"] = EncodableValue(role);
        runTask(history.observe(status));
        runTask(history.observe(phase("closed")));
        ASSERT_EQ(load().entries().size(), 1u);
        EXPECT_TRUE(load().entries()[0].sound);
        EXPECT_EQ(load().entries()[0].outcome, "closed");
    }
}

TEST_F(SessionHistoryTest, AnActiveEntryLoadsAsInterruptedWithoutEnd) {
    writeFile(SessionHistory::writeDocument({entry("r", "active", now() - 1000, std::nullopt)}, 0));
    const SessionHistory history = load();
    ASSERT_EQ(history.entries().size(), 1u);
    EXPECT_EQ(history.entries()[0].outcome, "interrupted");
    EXPECT_EQ(history.entries()[0].ended, std::nullopt);
}

TEST_F(SessionHistoryTest, RetentionKeepsActiveAndRecentEntries) {
    // Times relative to `t`, 400 days from now; the active entry starts now.
    const std::int64_t t = now() + 400 * kDay;
    const std::vector<std::pair<SessionEntry, bool>> cases = {
        {entry("closed-8-days", "closed", t - 9 * kDay, t - 8 * kDay), false},
        {entry("interrupted-recent", "interrupted", t - 6 * kDay, std::nullopt), true},
        {entry("interrupted-old", "interrupted", t - 7 * kDay - 1, std::nullopt), false},
        {entry("closed-at-cutoff", "closed", t - 30 * kDay, t - 7 * kDay), true},
        {entry("failed-recent-end", "failed", t - 30 * kDay, t - kDay), true},
    };
    std::vector<SessionEntry> all;
    std::vector<std::string> kept = {"active-old"};
    for (const auto& [e, stays] : cases) {
        all.push_back(e);
        if (stays) kept.push_back(e.id);
    }
    writeFile(SessionHistory::writeDocument(all, 0));
    SessionHistory history = load();
    runTask(history.observe(active("active-old")));
    clock_.advance(std::chrono::hours(24 * 400));
    EXPECT_EQ(history.entries().size(), all.size() + 1);  // retention 0 keeps everything
    runTask(history.setRetention(7));
    const auto ids = [](const std::vector<SessionEntry>& entries) {
        std::vector<std::string> result;
        for (const auto& e : entries) result.push_back(e.id);
        return result;
    };
    EXPECT_EQ(ids(history.entries()), kept);
    EXPECT_EQ(history.retentionDays(), 7);
    // Written with the new retention. Loaded again, the active entry reads as
    // interrupted and is as old as its start: retention drops it.
    EXPECT_EQ(ids(SessionHistory::parseDocument(readFile()).entries), kept);
    const std::vector<std::string> recent(kept.begin() + 1, kept.end());
    EXPECT_EQ(ids(load().entries()), recent);
    EXPECT_EQ(load().retentionDays(), 7);

    // A file whose retention drops entries is rewritten when loaded.
    writeFile(SessionHistory::writeDocument(all, 7));
    EXPECT_EQ(ids(load().entries()), recent);
    EXPECT_EQ(ids(SessionHistory::parseDocument(readFile()).entries), recent);

    for (std::int64_t days : {1, 14, -7, 365}) {
        EXPECT_THROW(runTask(history.setRetention(days)), FormatFailure);
    }
    EXPECT_EQ(history.retentionDays(), 7);
}

TEST_F(SessionHistoryTest, TheNewestTwoHundredEntriesStay) {
    std::vector<SessionEntry> full;
    for (int i = 0; i < 200; ++i) full.push_back(entry("old" + std::to_string(i), "closed", now() - 1000, now()));
    for (int retention : {0, 90}) {
        SCOPED_TRACE(retention);
        writeFile(SessionHistory::writeDocument(full, retention));
        SessionHistory history = load();
        runTask(history.observe(active("new")));
        ASSERT_EQ(history.entries().size(), 200u);
        EXPECT_EQ(history.entries().front().id, "new");
        EXPECT_EQ(history.entries().back().id, "old198");
        EXPECT_EQ(load().entries().size(), 200u);
        EXPECT_EQ(load().entries().back().id, "old198");
    }
    // A file of 201 entries is refused.
    full.push_back(entry("one-more", "closed", 0, 0));
    writeFile(SessionHistory::writeDocument(full, 0));
    EXPECT_THROW(
        {
            try {
                load();
            } catch (const FormatFailure& failure) {
                EXPECT_STREQ(failure.what(), kHistoryUnsupportedText);
                throw;
            }
        },
        FormatFailure);
}

TEST_F(SessionHistoryTest, AFailedWriteLeavesMemoryUnchangedAndLaterEditsStillRun) {
    SessionHistory history = load();
    runTask(history.observe(active("kept")));
    const std::vector<SessionEntry> before = history.entries();
    fs::remove(file());
    fs::create_directory(file());  // the file's path is a folder: the write fails
    EXPECT_THROW(runTask(history.observe(active("next"))), remote::identity::FileError);
    EXPECT_THROW(runTask(history.clear()), remote::identity::FileError);
    EXPECT_EQ(history.entries(), before);
    fs::remove(file());
    // The failed observation did not move the tracked session on: it is recorded now.
    runTask(history.observe(active("next")));
    ASSERT_EQ(history.entries().size(), 2u);
    EXPECT_EQ(history.entries()[0].id, "next");
    EXPECT_EQ(history.entries()[1].outcome, "interrupted");
    runTask(history.remove("kept"));
    ASSERT_EQ(load().entries().size(), 1u);
    EXPECT_EQ(load().entries()[0].id, "next");
    runTask(history.clear());
    EXPECT_TRUE(load().entries().empty());
}

TEST_F(SessionHistoryTest, AWriteAboveTheFileLimitFailsAndChangesNothing) {
    // Texts of control characters are six bytes each in JSON.
    const std::string longId(128, '\x01');
    const std::string longPeer(64, '\x01');
    std::vector<SessionEntry> entries;
    SessionEntry big{longId, longPeer, longPeer, "host", 0, 1, false, false, "closed"};
    // As many as fit: one more of that size (the observed one is no smaller)
    // does not.
    for (std::vector<SessionEntry> more{big};
         SessionHistory::writeDocument(more, 0).size() <= SessionHistory::kMaxFileBytes; more.push_back(big)) {
        entries = more;
    }
    writeFile(SessionHistory::writeDocument(entries, 0));
    SessionHistory history = load();
    EncodableMap status = active(std::string(128, '\x02'));
    status["peerIdentity"] = EncodableValue(longPeer);
    status["peerCode"] = EncodableValue(longPeer);
    try {
        runTask(history.observe(status));
        ADD_FAILURE() << "written";
    } catch (const FormatFailure& failure) {
        EXPECT_STREQ(failure.what(), kHistoryTooLargeText);
    }
    EXPECT_EQ(history.entries(), entries);
    EXPECT_EQ(load().entries(), entries);
}

TEST_F(SessionHistoryTest, WhatObserveWritesAlwaysLoads) {
    std::mt19937 random(20261214);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string astral = "\xF0\x9F\x98\x80";
    const auto text = [&]() -> EncodableValue {
        switch (pick(9)) {
        case 0: return EncodableValue();
        case 1: return EncodableValue(7);
        case 2: return EncodableValue("");
        case 3: return EncodableValue(std::string(65, 'x'));
        case 4: return EncodableValue(std::string(129, 'y'));
        case 5: {
            std::string s;
            for (int i = 0; i < 64; ++i) s += astral;  // 128 UTF-16 units
            return EncodableValue(s);
        }
        case 6: return EncodableValue(std::string(128, '\x01'));
        case 7: return EncodableValue(true);
        default: return EncodableValue("r" + std::to_string(pick(4)));
        }
    };
    const std::vector<std::string> phases = {"active", "active", "active", "closed", "failed", "idle", "listening"};
    SessionHistory history = load();
    for (int round = 0; round < 1000; ++round) {
        EncodableMap status;
        if (pick(8) != 0) status["phase"] = EncodableValue(phases[pick(phases.size())]);
        for (const char* key : {"requestId", "role", "peerIdentity", "peerCode"}) {
            if (pick(5) != 0) status[key] = text();
        }
        if (pick(3) == 0) status["role"] = EncodableValue(pick(2) == 0 ? "host" : "viewer");
        for (const char* key : {"controlGranted", "clipboardGranted", "audioGranted"}) {
            if (pick(3) != 0) status[key] = pick(4) == 0 ? EncodableValue(1) : EncodableValue(pick(2) == 0);
        }
        clock_.advance(std::chrono::milliseconds(pick(100000)));
        if (round == 500) runTask(history.setRetention(7));
        try {
            runTask(history.observe(status));
        } catch (const FormatFailure& failure) {
            EXPECT_STREQ(failure.what(), kHistoryTooLargeText);
        }
        ASSERT_NO_THROW(load()) << "round " << round;
    }
    EXPECT_EQ(load().entries(), history.entries());
    EXPECT_FALSE(history.entries().empty());
}

TEST_F(SessionHistoryTest, TheLoaderRefusesWhatItCannotTake) {
    const std::string good = R"({"id":"r","peer":"","code":"","role":"host","started":1,"ended":null,)"
                             R"("control":false,"clipboard":true,"outcome":"closed"})";
    const auto document = [](const std::string& entries, const std::string& rest = "") {
        return R"({"version":1,"entries":[)" + entries + "]" + rest + "}";
    };
    struct Case {
        std::string text;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {document(good), std::nullopt},
        {document(good, R"(,"retentionDays":null)"), std::nullopt},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":1,"control":false,)"
                  R"("clipboard":false,"sound":true,"outcome":"closed"})"),
         std::nullopt},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":1,"control":false,)"
                  R"("clipboard":false,"sound":"yes","outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":-5,"control":false,)"
                  R"("clipboard":true,"outcome":"failed","extra":1})"),
         std::nullopt},
        {R"({"version":2,"entries":[]})", kHistoryUnsupportedText},
        {R"({"version":1.0,"entries":[]})", kHistoryUnsupportedText},
        {R"({"entries":[]})", kHistoryUnsupportedText},
        {R"([])", kHistoryUnsupportedText},
        {R"({"version":1,"entries":{}})", kHistoryUnsupportedText},
        {document(good, R"(,"retentionDays":14)"), kHistoryRetentionText},
        {document(good, R"(,"retentionDays":7.0)"), kHistoryRetentionText},
        {document(good, R"(,"retentionDays":"7")"), kHistoryRetentionText},
        {document("1"), kHistoryInvalidText},
        {document(R"({"id":"r"})"), kHistoryInvalidText},
        {document(R"({"id":")" + std::string(129, 'i') +
                  R"(","peer":"","code":"","role":"host","started":1,)"
                  R"("control":false,"clipboard":false,"outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"hostess","started":1,)"
                  R"("control":false,"clipboard":false,"outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":1.5,)"
                  R"("control":false,"clipboard":false,"outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":18446744073709551615,)"
                  R"("control":false,"clipboard":false,"outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":1,"ended":"x",)"
                  R"("control":false,"clipboard":false,"outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":1,)"
                  R"("control":0,"clipboard":false,"outcome":"closed"})"),
         kHistoryInvalidText},
        {document(R"({"id":"r","peer":"","code":"","role":"host","started":1,)"
                  R"("control":false,"clipboard":false,"outcome":"lost"})"),
         kHistoryInvalidText},
        {"{", kJsonSyntaxText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        writeFile(c.text);
        try {
            load();
            EXPECT_FALSE(c.failure.has_value());
        } catch (const FormatFailure& failure) {
            EXPECT_EQ(std::string(failure.what()), c.failure.value_or("<none>"));
        }
    }
    // The size is checked before anything is read.
    writeFile(std::string(SessionHistory::kMaxFileBytes + 1, 'x'));
    try {
        load();
        ADD_FAILURE();
    } catch (const FormatFailure& failure) {
        EXPECT_STREQ(failure.what(), kHistoryTooLargeText);
    }
    // A folder in the file's place is a file failure.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_THROW(load(), remote::identity::FileError);
}

TEST(SessionHistoryTimeTest, IsoTimesCoverTheWholeRange) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200'001, "-000001-12-31T23:59:59.999Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "+010000-01-01T00:00:00.000Z"},
        {8'640'000'000'000'000, "+275760-09-13T00:00:00.000Z"},
        {-8'640'000'000'000'000, "-271821-04-20T00:00:00.000Z"},
        {std::numeric_limits<std::int64_t>::max(), "+292278994-08-17T07:12:55.807Z"},
        {std::numeric_limits<std::int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(isoUtcMilliseconds(ms), text) << ms;
}

TEST_F(SessionHistoryTest, CsvExport) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string header =
        "\"기기 이름\",\"기기 코드\",\"방향\",\"시작 UTC\",\"종료 UTC\",\"상태\",\"제어\",\"클립보드\","
        "\"사운드\"\r\n";
    const auto alias = [](const std::string& identity) -> std::string {
        return identity == "ALICE" ? "\xE3\x80\x80=Alice \"A\"" : "";
    };
    EXPECT_EQ(SessionHistory(clock_).csv(alias), bom + header);

    const std::vector<SessionEntry> entries = {
        {"b", "BOB", " -1+2", "viewer", std::numeric_limits<std::int64_t>::min(), std::nullopt, true, false,
         "interrupted"},
        {"a", "ALICE", "say \"hi\"", "host", 0, std::numeric_limits<std::int64_t>::max(), false, true, "closed", true},
    };
    writeFile(SessionHistory::writeDocument(entries, 0));
    const std::string expected =
        bom + header +
        "\"\",\"' -1+2\",\"상대 화면 "
        "보기\",\"'-292275055-05-16T16:47:04.192Z\",\"\",\"interrupted\",\"true\",\"false\",\"false\"\r\n"
        "\"'\xE3\x80\x80=Alice \"\"A\"\"\",\"say \"\"hi\"\"\",\"내 화면 공유\",\"1970-01-01T00:00:00.000Z\","
        "\"'+292278994-08-17T07:12:55.807Z\",\"closed\",\"false\",\"true\",\"true\"\r\n";
    EXPECT_EQ(load().csv(alias), expected);
}

TEST_F(SessionHistoryTest, DiagnosticEntriesCarryNoPeer) {
    writeFile(SessionHistory::writeDocument(
        {SessionEntry{"a", "ALICE", "123", "host", 5, std::nullopt, true, false, "failed"}}, 0));
    EXPECT_EQ(load().diagnosticEntries().dump(),
              R"([{"role":"host","started":5,"ended":null,"outcome":"failed","control":true,"clipboard":false}])");
    EXPECT_EQ(readFile(),
              R"({"version":1,"entries":[{"id":"a","peer":"ALICE","code":"123","role":"host",)"
              R"("started":5,"ended":null,"control":true,"clipboard":false,"sound":false,"outcome":"failed"}],)"
              R"("retentionDays":0})");
}

}  // namespace
}  // namespace app
