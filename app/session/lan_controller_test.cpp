// test-labels: unit
#include "app/session/lan_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/testing/test_support.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/method_channel.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::identity::testing::ScratchFolder;
using testing::application;
using testing::FakeClock;
using testing::run_until;
using testing::runTask;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::ValueKind;

constexpr const char* kPeer = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kOtherPeer = "234567ABCDEFGHIJKLMNOPQRST";

// Argument kinds as the session bridge reads them: "int" is a 32-bit
// integer only, "gen" a 32- or 64-bit integer that is not negative.
enum class Kind { text, boolean, int32, list, generation };
struct Key {
    const char* name;
    Kind kind;
    bool required;
};
struct Method {
    std::vector<Key> keys;
    bool reads = true;       // reads a map of arguments
    bool mayBeNull = false;  // "initialize" takes none as an empty map
};

const std::map<std::string, Method>& methodTable() {
    static const std::map<std::string, Method> table{
        {"status", {{}, false}},
        {"stop", {{}, false}},
        {"requestControl", {{}, false}},
        {"revokeControl", {{}, false}},
        {"clearAccessPassword", {{}, false}},
        {"initialize",
         {{{"profileDir", Kind::text, false},
           {"bindAddress", Kind::text, false},
           {"port", Kind::int32, false},
           {"discoveryPort", Kind::int32, false},
           {"lookupPort", Kind::int32, false}},
          true,
          true}},
        {"configureProfiles", {{{"profiles", Kind::list, true}, {"defaultId", Kind::text, true}}}},
        {"configure",
         {{{"width", Kind::int32, true},
           {"fps", Kind::int32, false},
           {"receiveRequests", Kind::boolean, true},
           {"shareWallpaper", Kind::boolean, true},
           {"sendClipboard", Kind::boolean, true},
           {"receiveClipboard", Kind::boolean, true},
           {"adaptiveQuality", Kind::boolean, true},
           {"defaultControl", Kind::boolean, true},
           {"audioCaptureEndpoint", Kind::text, false},
           {"audioPlaybackEndpoint", Kind::text, false},
           {"frameInterpolation", Kind::boolean, false},
           {"presentationFps", Kind::int32, false}}}},
        {"connectCode", {{{"code", Kind::text, true}}}},
        {"forgetDevice", {{{"code", Kind::text, true}}}},
        {"audioVolume", {{{"percent", Kind::int32, true}, {"requestId", Kind::text, true}}}},
        {"audioEnabled", {{{"enabled", Kind::boolean, true}}}},
        {"serverMode", {{{"enabled", Kind::boolean, true}}}},
        {"setAccessPassword", {{{"password", Kind::text, true}, {"profile", Kind::text, true}}}},
        {"trustDevice", {{{"code", Kind::text, true}, {"profile", Kind::text, true}}}},
        {"untrustDevice", {{{"code", Kind::text, true}}}},
        {"setFullscreen", {{{"enabled", Kind::boolean, true}}}},
        {"systemAction", {{{"action", Kind::int32, true}, {"generation", Kind::generation, true}}}},
    };
    return table;
}

bool hasKind(const EncodableValue& value, Kind kind) {
    switch (kind) {
    case Kind::text: return value.kind() == ValueKind::string;
    case Kind::boolean: return value.kind() == ValueKind::boolean;
    case Kind::int32: return value.kind() == ValueKind::int32;
    case Kind::list: return value.kind() == ValueKind::list;
    case Kind::generation:
        return (value.kind() == ValueKind::int32 || value.kind() == ValueKind::int64) && value.long_value() >= 0;
    }
    return false;
}

// The bridge's refusal of these arguments, or "" when it would read them.
std::string argumentProblem(const std::string& method, const EncodableValue& arguments) {
    const auto found = methodTable().find(method);
    if (found == methodTable().end()) return "method outside the table: " + method;
    const Method& rule = found->second;
    if (!rule.reads || (rule.mayBeNull && arguments.is_null())) return "";
    const auto* map = arguments.get_if<EncodableMap>();
    if (map == nullptr) return "bad variant access";
    for (const Key& key : rule.keys) {
        const EncodableValue* value = map->find_value(key.name);
        if (value == nullptr) {
            if (key.required) return std::string("Missing LAN argument: ") + key.name;
            continue;
        }
        if (!hasKind(*value, key.kind)) return "bad variant access";
    }
    if (method == "configureProfiles") {
        for (const EncodableValue& item : map->at("profiles").get<EncodableList>()) {
            const auto* profile = item.get_if<EncodableMap>();
            if (profile == nullptr) return "bad variant access";
            for (const Key& key : std::vector<Key>{{"id", Kind::text, true},
                                                   {"name", Kind::text, true},
                                                   {"allowControl", Kind::boolean, true},
                                                   {"allowClipboard", Kind::boolean, true},
                                                   {"systemPermissions", Kind::int32, true}}) {
                const EncodableValue* value = profile->find_value(key.name);
                if (value == nullptr) return std::string("Missing LAN argument: ") + key.name;
                if (!hasKind(*value, key.kind)) return "bad variant access";
            }
        }
    }
    return "";
}

struct Call {
    std::string method;
    EncodableValue arguments;
};

// The runner's side of "remote.lan_media": records every call, refuses
// arguments the bridge would refuse, answers "status" with `status` and
// everything else with null, unless a method is held (answered by release)
// or scripted.
class RecordingRunner {
public:
    using Script = std::function<void(const EncodableValue& arguments, toolkit::MethodResult result)>;

    explicit RecordingRunner(toolkit::BinaryMessenger& messenger) : channel_(messenger, kLanChannel) {
        channel_.set_method_call_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
            calls.push_back({call.method, call.arguments});
            const std::string problem = argumentProblem(call.method, call.arguments);
            if (!problem.empty()) {
                violations.push_back(call.method + ": " + problem);
                result.error("lan_media", problem);
                return;
            }
            if (held.contains(call.method)) {
                pending.push_back({call.method, result});
                return;
            }
            if (auto script = scripts.find(call.method); script != scripts.end()) {
                script->second(call.arguments, result);
                return;
            }
            answer(call.method, result);
        });
    }

    // Answers the oldest held call of `method` as it would have been answered.
    void release(const std::string& method) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->first != method) continue;
            toolkit::MethodResult result = it->second;
            pending.erase(it);
            answer(method, result);
            return;
        }
        ADD_FAILURE() << "no held call of " << method;
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const Call& call : calls) names.push_back(call.method);
        return names;
    }
    std::vector<const Call*> callsOf(const std::string& method) const {
        std::vector<const Call*> found;
        for (const Call& call : calls) {
            if (call.method == method) found.push_back(&call);
        }
        return found;
    }
    bool received(const std::string& method) const { return !callsOf(method).empty(); }

    EncodableMap status;
    std::set<std::string> held;
    std::map<std::string, Script> scripts;
    std::vector<Call> calls;
    std::vector<std::string> violations;
    std::vector<std::pair<std::string, toolkit::MethodResult>> pending;

private:
    void answer(const std::string& method, const toolkit::MethodResult& result) {
        if (method == "status") {
            result.success(status);
        } else {
            result.success();
        }
    }

    toolkit::MethodChannel channel_;
};

// A server client that records what the controller asks of it.
class RecordingServer final : public ServerClient {
public:
    const std::string& state() const override { return state_; }
    const std::string& code() const override { return code_; }
    const std::optional<std::string>& sessionId() const override { return sessionId_; }
    bool requesting() const override { return false; }
    bool busy() const override { return false; }
    bool receiveRequests() const override { return receiveRequests_; }
    void setReceiveRequests(bool receive) override { receiveRequests_ = receive; }
    std::string connectionLabel() const override { return state_; }
    bool signedIn() const override { return true; }
    std::string displayCode(std::string_view identity, std::string_view fallback) const override {
        return identity == kPeer ? "987654321" : std::string(fallback);
    }
    Task<void> initialize(fs::path folder, std::string publicKey) override {
        log.push_back("initialize " + folder.string() + " " + publicKey);
        co_return;
    }
    Task<void> registerDevice(std::string) override { co_return; }
    Task<void> connectServer() override { co_return; }
    Task<void> signInIdentity() override { co_return; }
    Task<void> cancelSignIn() override { co_return; }
    bool signingIn() const override { return false; }
    Task<std::int64_t> sendDiagnostic(Json) override { co_return 0; }
    Task<void> pump(EncodableMap) override {
        log.push_back("pump");
        co_return;
    }
    Task<void> connect(std::string code) override {
        log.push_back("connect " + code);
        co_return;
    }
    Task<void> end() override {
        log.push_back("end");
        co_return;
    }
    void dispose() override { log.push_back("dispose"); }

    std::string state_ = "offline";
    std::string code_ = "123123123";
    std::optional<std::string> sessionId_;
    bool receiveRequests_ = true;
    std::vector<std::string> log;
};

EncodableMap statusOf(std::string phase, std::string role = "host") {
    return EncodableMap{{"phase", std::move(phase)}, {"role", std::move(role)}};
}

EncodableMap activeViewer(std::string requestId, std::string peer) {
    EncodableMap status = statusOf("active", "viewer");
    status["audioGranted"] = true;
    status["requestId"] = std::move(requestId);
    status["peerIdentity"] = std::move(peer);
    return status;
}

// A step of the test that runs on while the test goes on.
template <class T>
struct Running {
    std::optional<T> value;
    std::string failure;
    bool done = false;
};

class LanControllerTest : public ScratchFolder {
protected:
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(runner.violations.empty()) << runner.violations.front();
        ScratchFolder::TearDown();
    }

    void make(AppSettings settings = {}, std::optional<std::string> startupError = std::nullopt,
              ServerClientFactory factory = {}) {
        controller = std::make_unique<LanController>(hub.app(), clock, std::move(settings), std::move(startupError),
                                                     std::move(factory));
        controller->addListener([this] { ++notifications; });
    }

    template <class T>
    std::shared_ptr<Running<T>> start(Task<T> step) {
        auto running = std::make_shared<Running<T>>();
        steps.start([](Task<T> inner, std::shared_ptr<Running<T>> state) -> Task<void> {
            try {
                state->value = co_await std::move(inner);
            } catch (const std::exception& failure) {
                state->failure = failure.what();
            }
            state->done = true;
        }(std::move(step), running));
        return running;
    }
    std::shared_ptr<Running<bool>> startVoid(Task<void> step) {
        return start([](Task<void> inner) -> Task<bool> {
            co_await std::move(inner);
            co_return true;
        }(std::move(step)));
    }

    void poll() { runTask(controller->refresh()); }
    bool command(std::string method, EncodableMap arguments = {}) {
        return runTask(controller->command(std::move(method), std::move(arguments)));
    }
    // The failure text of a step, "" when it succeeded.
    template <class T>
    std::string failureOf(Task<T> step) {
        try {
            runTask(std::move(step));
            return "";
        } catch (const std::exception& failure) {
            return failure.what();
        }
    }

    // "visibility" from the runner's side; the reply.
    toolkit::MethodReply visibility(EncodableValue argument, const std::string& method = "visibility") {
        std::optional<toolkit::MethodReply> reply;
        desktop.invoke_method(method, std::move(argument), [&](const toolkit::MethodReply& answer) {
            toolkit::MethodReply copy = answer;
            reply = std::move(copy);
        });
        EXPECT_TRUE(run_until([&] { return reply.has_value(); }));
        return reply.value_or(toolkit::MethodReply{});
    }

    fs::path profileFolder(const std::string& name) {
        fs::path folder = root() / name;
        fs::create_directories(folder);
        return folder;
    }

    // The messenger needs the application first.
    bool applicationStarted = (application(), true);
    FakeClock clock;
    toolkit::MessengerHub hub;
    RecordingRunner runner{hub.runner()};
    toolkit::MethodChannel desktop{hub.runner(), kDesktopChannel};
    TaskScope steps;
    std::unique_ptr<LanController> controller;
    int notifications = 0;
};

TEST_F(LanControllerTest, CommandsRunOneAtATimeAndPollsWaitForThem) {
    make();
    runner.status = statusOf("listening");
    runTask(controller->initialize({}));
    ASSERT_EQ(controller->pollInterval(), LanController::kPollPeriod);
    ASSERT_EQ(runner.methods(), (std::vector<std::string>{"initialize", "status"}));

    runner.held = {"stop"};
    auto first = start(controller->command("stop"));
    ASSERT_TRUE(run_until([&] { return runner.received("stop"); }));
    EXPECT_TRUE(controller->busy());

    // A second command answers false without reaching the runner.
    auto second = start(controller->command("requestControl"));
    ASSERT_TRUE(run_until([&] { return second->done; }));
    EXPECT_EQ(second->value, false);

    // Poll ticks while the command runs do nothing.
    clock.advance(1000ms);
    testing::drain_events();
    EXPECT_EQ(runner.methods(), (std::vector<std::string>{"initialize", "status", "stop"}));

    runner.release("stop");
    ASSERT_TRUE(run_until([&] { return first->done; }));
    EXPECT_EQ(first->value, true);
    EXPECT_FALSE(controller->busy());
    // The command's own closing poll.
    EXPECT_EQ(runner.methods(), (std::vector<std::string>{"initialize", "status", "stop", "status"}));
}

TEST_F(LanControllerTest, PollReplyArrivingAfterACommandStartedIsDropped) {
    make();
    runner.status = statusOf("idle");
    runner.held = {"status"};
    auto pass = startVoid(controller->refresh());
    ASSERT_TRUE(run_until([&] { return runner.received("status"); }));

    EXPECT_TRUE(command("requestControl"));
    // The late reply is newer than anything the controller saw, and still dropped.
    runner.status = statusOf("failed");
    runner.status["error"] = "늦은 실패";
    runner.release("status");
    ASSERT_TRUE(run_until([&] { return pass->done; }));

    EXPECT_TRUE(controller->status().empty());
    EXPECT_EQ(controller->visibleError(), "");
    EXPECT_FALSE(controller->failureStatus().has_value());
    EXPECT_FALSE(controller->refreshing());

    // The next pass takes the runner's status again.
    runner.held.clear();
    poll();
    EXPECT_EQ(controller->visibleError(), "늦은 실패");
    EXPECT_EQ(controller->phase(), "failed");
}

// How the history records the end of a session it followed: the phase that
// the next status shows, and a stop that this app sent itself, which the
// runner follows at once with listening again.
TEST_F(LanControllerTest, TheHistoryRecordsHowAFollowedSessionEnded) {
    struct Case {
        const char* name;
        bool stoppedHere;
        const char* phaseAfter;
        const char* outcome;
    };
    for (const Case& c : {Case{"stopped here, listening again", true, "listening", "closed"},
                          Case{"stopped here, idle", true, "idle", "closed"},
                          Case{"closed by the peer", false, "closed", "closed"},
                          Case{"failed", false, "failed", "failed"},
                          Case{"end not seen", false, "listening", "interrupted"}}) {
        SCOPED_TRACE(c.name);
        make();
        runner.status = activeViewer("r-1", kPeer);
        runner.status["profilePath"] = profileFolder(c.name).string();
        poll();
        ASSERT_EQ(controller->history().entries().size(), 1u);
        ASSERT_EQ(controller->history().entries().front().outcome, "active");
        runner.status = statusOf(c.phaseAfter);
        runner.status["profilePath"] = profileFolder(c.name).string();
        if (c.stoppedHere) {
            EXPECT_TRUE(command("stop"));
        } else {
            poll();
        }
        ASSERT_EQ(controller->history().entries().size(), 1u);
        EXPECT_EQ(controller->history().entries().front().outcome, c.outcome);
        EXPECT_TRUE(controller->history().entries().front().ended.has_value());
        // A later session that ends unseen is not taken for one stopped here.
        runner.status = activeViewer("r-2", kPeer);
        runner.status["profilePath"] = profileFolder(c.name).string();
        poll();
        runner.status = statusOf("listening");
        runner.status["profilePath"] = profileFolder(c.name).string();
        poll();
        ASSERT_EQ(controller->history().entries().size(), 2u);
        EXPECT_EQ(controller->history().entries().front().outcome, "interrupted");
    }
}

// The app's ordered end (the runner stopped the session, then unloads the
// app) records the followed session's end in the file at once; a session
// whose end a poll already saw keeps that end.
TEST_F(LanControllerTest, TheOrderedEndOfTheAppRecordsTheSessionsEnd) {
    struct Case {
        const char* name;
        const char* role;
        bool endSeen;
    };
    const auto nowMs = [this] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.utcNow().time_since_epoch()).count();
    };
    for (const Case& c : {Case{"hosting", "host", false}, Case{"viewing", "viewer", false},
                          Case{"end already seen", "viewer", true}}) {
        SCOPED_TRACE(c.name);
        make();
        const fs::path folder = profileFolder(c.name);
        runner.status = activeViewer("r-1", kPeer);
        runner.status["role"] = c.role;
        runner.status["profilePath"] = folder.string();
        poll();
        ASSERT_EQ(controller->history().entries().size(), 1u);
        ASSERT_EQ(controller->history().entries().front().outcome, "active");
        clock.advance(1000ms);
        std::optional<std::int64_t> ended = nowMs();
        if (c.endSeen) {
            runner.status = statusOf("closed");
            runner.status["profilePath"] = folder.string();
            ASSERT_TRUE(run_until([&] {
                poll();
                return controller->history().entries().front().outcome == "closed";
            }));
            ended = controller->history().entries().front().ended;
            clock.advance(1000ms);
        }
        controller.reset();
        const SessionHistory stored = SessionHistory::load(folder, clock);
        ASSERT_EQ(stored.entries().size(), 1u);
        EXPECT_EQ(stored.entries().front().outcome, "closed");
        EXPECT_EQ(stored.entries().front().ended, ended);
    }
}

// A viewer request that ends before it was ever active: B is told when the
// host refused it ("거절", the session core's close reason 12), ended it
// (16) or lost the connection (15); an end that this app asked for, or a
// failure (which shows its own error), says nothing.
TEST_F(LanControllerTest, AViewerRequestEndedBeforeItWasActiveSaysWhy) {
    struct Case {
        const char* name;
        const char* phase;
        std::int64_t reason;
        bool stoppedHere;
        const char* text;
    };
    for (const Case& c : {Case{"refused", "closed", 12, false, kRequestRejectedText},
                          Case{"ended by the host", "closed", 16, false, kPeerEndedSessionText},
                          Case{"connection gone", "closed", 15, false, kConnectionLostText},
                          Case{"stopped here", "closed", 14, true, ""}, Case{"failed", "failed", 0, false, ""}}) {
        SCOPED_TRACE(c.name);
        make();
        for (const char* asking : {"discovering", "connecting", "awaiting_consent"}) {
            runner.status = statusOf(asking, "viewer");
            poll();
            EXPECT_TRUE(controller->sessionEnd().empty());
        }
        runner.status = statusOf(c.phase, "viewer");
        runner.status["coreReason"] = c.reason;
        if (c.stoppedHere) {
            EXPECT_TRUE(command("stop"));
        } else {
            poll();
        }
        EXPECT_EQ(controller->sessionEnd(), c.text);
        // Listening again keeps the line until the next connect.
        runner.status = statusOf("listening");
        runner.status["listening"] = true;
        poll();
        EXPECT_EQ(controller->sessionEnd(), c.text);
    }
}

TEST_F(LanControllerTest, FirstStatusNamingAFolderLoadsItsStoresAndConfiguresTheRunnerOnce) {
    // Without a product server address, a public key never leads to server mode.
    for (const std::string& publicKey : {std::string(), std::string(128, 'a')}) {
        SCOPED_TRACE(publicKey.empty() ? "no public key" : "public key");
        const fs::path folder = profileFolder(publicKey.empty() ? "plain" : "keyed");
        {
            auto library = DeviceLibrary::load(folder);
            Json settings = defaultSettings();
            settings["width"] = 2560;
            settings["receiveRequests"] = false;
            runTask(library->saveSettings(settings));
            auto profiles = PermissionProfiles::load(folder);
            runTask(profiles->create("Desk"));
            SessionHistory history = SessionHistory::load(folder, clock);
            runTask(history.observe(activeViewer("r-1", kPeer)));
        }
        runner.calls.clear();
        make();
        runner.status = statusOf("idle");
        runner.status["profilePath"] = folder.string();
        runner.status["publicKey"] = publicKey;
        poll();

        EXPECT_EQ(controller->profilePath(), folder.string());
        EXPECT_EQ(controller->library().settings().at("width"), 2560);
        ASSERT_EQ(controller->profiles().custom().size(), 1u);
        EXPECT_EQ(controller->profiles().custom().front().name, "Desk");
        ASSERT_EQ(controller->history().entries().size(), 1u);
        EXPECT_EQ(controller->history().entries().front().id, "r-1");
        ASSERT_EQ(runner.methods(), (std::vector<std::string>{"status", "configureProfiles", "configure"}));

        const auto& profiles = runner.calls[1].arguments.get<EncodableMap>().at("profiles").get<EncodableList>();
        EXPECT_EQ(profiles.back().get<EncodableMap>().at("name"), EncodableValue("Desk"));
        const auto& configure = runner.calls[2].arguments.get<EncodableMap>();
        EXPECT_EQ(configure.size(), 19u);
        EXPECT_EQ(configure.at("width"), EncodableValue(2560));
        EXPECT_EQ(configure.at("receiveRequests"), EncodableValue(false));
        EXPECT_FALSE(controller->serverMode());

        // The same folder again: nothing but the poll.
        poll();
        EXPECT_EQ(runner.methods(), (std::vector<std::string>{"status", "configureProfiles", "configure", "status"}));

        // Connections go over the LAN.
        runTask(controller->connect("123456789"));
        ASSERT_EQ(runner.callsOf("connectCode").size(), 1u);
        EXPECT_EQ(runner.callsOf("connectCode")[0]->arguments.get<EncodableMap>().at("code"),
                  EncodableValue("123456789"));
        EXPECT_FALSE(runner.received("serverMode"));
    }
}

TEST_F(LanControllerTest, WithAServerAddressAPublicKeyEntersServerMode) {
    RecordingServer* server = nullptr;
    AppSettings settings;
    settings.serverUrl = "http://127.0.0.1:9";
    make(settings, std::nullopt, [&](ServerClientHooks) {
        auto made = std::make_unique<RecordingServer>();
        server = made.get();
        return made;
    });
    const fs::path folder = profileFolder("profile");
    const std::string publicKey(128, 'b');
    runner.status = statusOf("listening");
    runner.status["profilePath"] = folder.string();
    runner.status["publicKey"] = publicKey;
    runner.status["listening"] = true;
    runner.status["localCode"] = "555555555";
    runner.status["recentDevices"] = EncodableList{EncodableMap{{"code", kPeer}, {"displayCode", "111111111"}},
                                                   EncodableMap{{"code", kOtherPeer}, {"displayCode", "222222222"}}};
    poll();

    EXPECT_TRUE(controller->serverMode());
    ASSERT_EQ(runner.methods(), (std::vector<std::string>{"status", "configureProfiles", "serverMode", "configure"}));
    EXPECT_EQ(runner.calls[2].arguments, EncodableValue(EncodableMap{{"enabled", true}}));
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(run_until([&] { return !server->log.empty(); }));
    EXPECT_EQ(server->log.front(), "initialize " + folder.string() + " " + publicKey);

    // The screens see the server's code, and no listening while offline.
    poll();
    EXPECT_EQ(controller->status().at("localCode"), EncodableValue("123123123"));
    EXPECT_EQ(controller->status().at("listening"), EncodableValue(false));
    const auto& recent = controller->status().at("recentDevices").get<EncodableList>();
    EXPECT_EQ(recent[0].get<EncodableMap>().at("displayCode"), EncodableValue("987654321"));
    EXPECT_EQ(recent[1].get<EncodableMap>().at("displayCode"), EncodableValue("222222222"));

    // Stop (while the client has a session) and connect go through the server client.
    server->sessionId_ = "s-1";
    EXPECT_TRUE(command("stop"));
    runTask(controller->connect("987654321"));
    EXPECT_FALSE(runner.received("stop"));
    EXPECT_FALSE(runner.received("connectCode"));
    EXPECT_EQ(server->log, (std::vector<std::string>{"initialize " + folder.string() + " " + publicKey, "pump", "pump",
                                                     "end", "pump", "connect 987654321"}));
    controller->dispose();
    EXPECT_EQ(server->log.back(), "dispose");
}

TEST_F(LanControllerTest, StoreThatFailsToLoadLeavesTheFolderUnrecordedAndIsRetried) {
    const fs::path folder = profileFolder("profile");
    const fs::path libraryFile = folder / kDeviceLibraryFileName;
    fs::create_directory(libraryFile);
    std::string loadFailure;
    try {
        DeviceLibrary::load(folder);
    } catch (const std::exception& failure) {
        loadFailure = failure.what();
    }
    ASSERT_FALSE(loadFailure.empty());

    make();
    runner.status = statusOf("idle");
    runner.status["profilePath"] = folder.string();
    poll();
    EXPECT_FALSE(controller->profilePath().has_value());
    // Shown in Korean; the error report keeps the failure's own words.
    EXPECT_TRUE(hasKorean(controller->visibleError())) << controller->visibleError();
    EXPECT_EQ(controller->reportedError(), loadFailure);
    EXPECT_TRUE(controller->failureStatus().has_value());
    EXPECT_EQ(runner.methods(), (std::vector<std::string>{"status"}));
    EXPECT_TRUE(fs::is_directory(libraryFile));

    // Every pass loads again until the load succeeds.
    poll();
    EXPECT_FALSE(controller->profilePath().has_value());
    fs::remove(libraryFile);
    poll();
    EXPECT_EQ(controller->profilePath(), folder.string());
    EXPECT_EQ(runner.methods(),
              (std::vector<std::string>{"status", "status", "status", "configureProfiles", "configure"}));
}

TEST_F(LanControllerTest, SavedVolumeIsSentOncePerSessionForAValidIdentity) {
    struct Row {
        const char* name;
        std::string peer;
        bool sent;
    };
    const std::vector<Row> rows{
        {"26 characters of A-Z and 2-7", kPeer, true},
        {"25 characters", std::string(kPeer).substr(0, 25), false},
        {"lower case", "abcdefghijklmnopqrstuvwxyz", false},
        {"a digit outside 2-7", "ABCDEFGHIJKLMNOPQRSTUVWXY1", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runner.calls.clear();
        make();
        if (row.sent) {
            ASSERT_TRUE(runTask(controller->editLibrary(
                [&](DeviceLibrary& library) { return library.saveAudioVolume(row.peer, 40); })));
        }
        runner.status = activeViewer("r-1", row.peer);
        poll();
        poll();
        runner.status = activeViewer("r-2", row.peer);
        poll();

        std::vector<EncodableValue> sent;
        for (const Call* call : runner.callsOf("audioVolume")) sent.push_back(call->arguments);
        if (!row.sent) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(sent, (std::vector<EncodableValue>{EncodableMap{{"requestId", "r-1"}, {"percent", 40}},
                                                     EncodableMap{{"requestId", "r-2"}, {"percent", 40}}}));
        EXPECT_EQ(controller->status().at("audioVolume"), EncodableValue(40));
        EXPECT_EQ(controller->audioRequestId(), "r-2");
    }
}

TEST_F(LanControllerTest, VisibilitySetsThePollPeriodAndQuietsHiddenTerminalPolls) {
    struct Row {
        const char* phase;
        Clock::Duration hiddenPeriod;
        bool notifiesWhileHidden;
    };
    for (const Row& row :
         {Row{"idle", LanController::kHiddenPollPeriod, false}, Row{"listening", LanController::kPollPeriod, true}}) {
        SCOPED_TRACE(row.phase);
        make();
        runner.status = statusOf(row.phase);
        runTask(controller->initialize({}));
        ASSERT_EQ(controller->pollInterval(), LanController::kPollPeriod);

        const toolkit::MethodReply hidden = visibility(false);
        EXPECT_EQ(hidden.kind, toolkit::ReplyKind::success);
        EXPECT_TRUE(hidden.value.is_null());
        EXPECT_TRUE(controller->hidden());
        EXPECT_EQ(controller->pollInterval(), row.hiddenPeriod);

        // One period later a poll runs; it notifies only outside a terminal phase.
        notifications = 0;
        std::size_t polls = runner.callsOf("status").size();
        clock.advance(row.hiddenPeriod);
        ASSERT_TRUE(
            run_until([&] { return runner.callsOf("status").size() == polls + 1 && !controller->refreshing(); }));
        EXPECT_EQ(notifications > 0, row.notifiesWhileHidden);

        // Shown again: a poll at once, and the short period.
        polls = runner.callsOf("status").size();
        EXPECT_EQ(visibility(true).kind, toolkit::ReplyKind::success);
        ASSERT_TRUE(
            run_until([&] { return runner.callsOf("status").size() == polls + 1 && !controller->refreshing(); }));
        EXPECT_FALSE(controller->hidden());
        EXPECT_EQ(controller->pollInterval(), LanController::kPollPeriod);
        EXPECT_GT(notifications, 0);
        controller.reset();
    }
}

TEST_F(LanControllerTest, DesktopChannelAnswersOnlyVisibilityAndOnlyUntilDisposal) {
    make();
    runner.status = statusOf("idle");
    // Before initialize nothing handles the channel.
    EXPECT_EQ(visibility(false).kind, toolkit::ReplyKind::not_implemented);
    runTask(controller->initialize({}));

    EXPECT_EQ(visibility(true, "version").kind, toolkit::ReplyKind::not_implemented);
    const toolkit::MethodReply wrongKind = visibility(EncodableValue(1));
    EXPECT_EQ(wrongKind.kind, toolkit::ReplyKind::error);
    EXPECT_EQ(wrongKind.message, "bad variant access");

    controller->dispose();
    EXPECT_EQ(visibility(false).kind, toolkit::ReplyKind::not_implemented);
    EXPECT_FALSE(controller->hidden());
}

TEST_F(LanControllerTest, InitializeKeepsItsArgumentsAndRetriesOnlyWhenAllowed) {
    make();
    runner.status = statusOf("idle");
    runner.status["canRetryInitialize"] = true;
    poll();
    EXPECT_FALSE(controller->canRetryInitialization());  // before initialize

    const EncodableMap arguments{{"profileDir", root().string()}, {"bindAddress", "127.0.0.1"}, {"port", 40000}};
    runner.held = {"initialize"};
    auto initializing = startVoid(controller->initialize(arguments));
    ASSERT_TRUE(run_until([&] { return runner.received("initialize"); }));
    EXPECT_FALSE(controller->canRetryInitialization());  // while busy
    runner.release("initialize");
    ASSERT_TRUE(run_until([&] { return initializing->done; }));
    EXPECT_TRUE(controller->canRetryInitialization());

    runner.held.clear();
    runTask(controller->retryInitialize());
    const auto sent = runner.callsOf("initialize");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]->arguments, EncodableValue(arguments));

    // Nothing to retry once the runner is ready.
    runner.status = statusOf("listening");
    runner.status["localCode"] = "123456789";
    poll();
    EXPECT_FALSE(controller->canRetryInitialization());
    runTask(controller->retryInitialize());
    EXPECT_EQ(runner.callsOf("initialize").size(), 2u);
}

TEST_F(LanControllerTest, VisibleErrorShowsTheFailureAndKeepsItsStatusCopy) {
    struct Row {
        const char* name;
        std::function<void(toolkit::MethodResult)> answer;
        std::string shown;
        std::string reported;  // what the error report carries
    };
    const std::vector<Row> rows{
        {"code without message", [](toolkit::MethodResult r) { r.error("lan_media"); }, kUnknownFailureText,
         "lan_media"},
        {"message", [](toolkit::MethodResult r) { r.error("lan_media", "Unsupported screen quality"); },
         kUnknownFailureText, "Unsupported screen quality"},
        {"Korean message", [](toolkit::MethodResult r) { r.error("lan_media", "화질을 바꿀 수 없습니다."); },
         "화질을 바꿀 수 없습니다.", "화질을 바꿀 수 없습니다."},
        {"not implemented", [](toolkit::MethodResult r) { r.not_implemented(); },
         "ZERAV 구성요소의 버전이 맞지 않습니다. ZERAV를 다시 설치해 주세요.",
         "No implementation found for method setFullscreen on channel remote.lan_media"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        make();
        runner.status = activeViewer("r-1", kPeer);
        runner.status["videoWidth"] = 1920;
        runner.status["captured"] = EncodableValue(std::int64_t{12});
        runner.scripts["setFullscreen"] = [&](const EncodableValue&, toolkit::MethodResult result) {
            row.answer(result);
        };
        poll();
        notifications = 0;
        EXPECT_FALSE(command("setFullscreen", {{"enabled", true}}));
        EXPECT_EQ(controller->visibleError(), row.shown);
        EXPECT_EQ(controller->reportedError(), row.reported);
        EXPECT_GT(notifications, 0);
        ASSERT_TRUE(controller->failureStatus().has_value());
        const EncodableMap& copy = controller->diagnosticStatus();
        EXPECT_EQ(&copy, &*controller->failureStatus());
        EXPECT_EQ(copy.at("role"), EncodableValue("viewer"));
        EXPECT_EQ(copy.at("captured"), EncodableValue(12));
        EXPECT_EQ(copy.at("videoWidth"), EncodableValue(1920));
        EXPECT_EQ(copy.at("videoFps"), EncodableValue(0));

        // The next command clears both.
        EXPECT_TRUE(command("requestControl"));
        EXPECT_EQ(controller->visibleError(), "");
        EXPECT_FALSE(controller->failureStatus().has_value());
        EXPECT_EQ(&controller->diagnosticStatus(), &controller->status());
        runner.scripts.clear();
    }
}

TEST_F(LanControllerTest, StartupErrorStaysVisibleAndTheRunnersErrorShowsWithoutOne) {
    make({}, std::string("진단 실행 옵션이 잘못되었습니다."));
    EXPECT_EQ(controller->visibleError(), "진단 실행 옵션이 잘못되었습니다.");
    EXPECT_TRUE(runner.calls.empty());

    make();
    runner.status = statusOf("failed");
    runner.status["error"] = "Invalid LAN port";
    poll();
    EXPECT_EQ(controller->visibleError(), "연결 포트 번호가 올바르지 않습니다. 포트 설정을 확인해 주세요.");
    EXPECT_EQ(controller->reportedError(), "Invalid LAN port");
    EXPECT_TRUE(controller->failureStatus().has_value());
}

TEST_F(LanControllerTest, InvalidSettingsFailBeforeAnythingIsSent) {
    Json missing = defaultSettings();
    missing.erase("fps");
    Json width = defaultSettings();
    width["width"] = 1366;
    Json extra = defaultSettings();
    extra["colour"] = "blue";
    make();
    for (const Json& settings : {missing, width, extra, Json::array()}) {
        EXPECT_EQ(failureOf(controller->saveSettings(settings)), library_text::kBadSettings);
    }
    EXPECT_TRUE(runner.calls.empty());

    Json settings = defaultSettings();
    settings["fps"] = 60;
    settings["presentationFps"] = 144;
    runner.status = statusOf("listening");
    EXPECT_TRUE(runTask(controller->saveSettings(settings)));
    ASSERT_EQ(runner.methods(), (std::vector<std::string>{"configure", "status"}));
    const auto& sent = runner.calls[0].arguments.get<EncodableMap>();
    EXPECT_EQ(sent.size(), 19u);
    EXPECT_EQ(sent.at("fps"), EncodableValue(60));
    EXPECT_EQ(sent.at("presentationFps"), EncodableValue(144));
    EXPECT_EQ(controller->library().settings(), settings);

    // A refused "configure" keeps the library as it was.
    runner.scripts["configure"] = [](const EncodableValue&, toolkit::MethodResult result) {
        result.error("lan_media", "App settings require initialization");
    };
    Json refused = settings;
    refused["width"] = 1920;
    EXPECT_FALSE(runTask(controller->saveSettings(refused)));
    EXPECT_EQ(controller->library().settings(), settings);
    EXPECT_EQ(controller->visibleError(), kUnknownFailureText);
    EXPECT_EQ(controller->reportedError(), "App settings require initialization");
}

TEST_F(LanControllerTest, ForgetDevicePrunesTheLibraryByTheStatusPolledAfterIt) {
    make();
    for (const char* peer : {kPeer, kOtherPeer}) {
        ASSERT_TRUE(runTask(controller->editLibrary(
            [peer](DeviceLibrary& library) { return library.update(peer, std::string("Desk")); })));
    }
    runner.status = statusOf("listening");
    runner.status["recentDevices"] = EncodableList{EncodableMap{{"code", kPeer}}, EncodableMap{{"code", kOtherPeer}}};
    poll();
    runner.scripts["forgetDevice"] = [&](const EncodableValue& arguments, toolkit::MethodResult result) {
        const std::string& code = arguments.get<EncodableMap>().at("code").get<std::string>();
        EncodableList kept;
        for (const auto& item : runner.status.at("recentDevices").get<EncodableList>()) {
            if (item.get<EncodableMap>().at("code").get<std::string>() != code) kept.push_back(item);
        }
        runner.status["recentDevices"] = kept;
        result.success();
    };

    runTask(controller->forgetDevice(kOtherPeer));
    EXPECT_EQ(controller->library().devices(), (Json{{kPeer, {{"alias", "Desk"}, {"favorite", false}}}}));
    EXPECT_FALSE(controller->libraryBusy());

    // A refused forget leaves the library alone.
    runner.scripts["forgetDevice"] = [](const EncodableValue&, toolkit::MethodResult result) {
        result.error("lan_media", "Device history unavailable");
    };
    runner.status["recentDevices"] = EncodableList{};
    runTask(controller->forgetDevice(kPeer));
    EXPECT_TRUE(controller->library().devices().contains(kPeer));
}

TEST_F(LanControllerTest, ProfileEditsReachTheRunnerAndRefusalsBecomeTheError) {
    make();
    EXPECT_TRUE(runTask(controller->editProfiles(
        [](PermissionProfiles& profiles) -> Task<void> { co_await profiles.create("Desk"); })));
    ASSERT_EQ(runner.methods(), (std::vector<std::string>{"configureProfiles"}));
    const auto& sent = runner.calls[0].arguments.get<EncodableMap>();
    EXPECT_EQ(EncodableValue(sent), EncodableValue(controller->profiles().nativeConfiguration()));
    EXPECT_FALSE(controller->busy());

    EXPECT_FALSE(
        runTask(controller->editProfiles([](PermissionProfiles& profiles) { return profiles.remove("basic"); })));
    EXPECT_EQ(controller->visibleError(), profile_text::kBuiltInUndeletable);
    EXPECT_EQ(runner.methods().size(), 1u);
}

TEST_F(LanControllerTest, RefusedConnectionClearsConnecting) {
    make();
    runner.status = statusOf("listening");
    runner.held = {"connectCode"};
    auto connecting = startVoid(controller->connect("123456789"));
    ASSERT_TRUE(run_until([&] { return runner.received("connectCode"); }));
    EXPECT_TRUE(controller->showViewer());
    runner.held.clear();
    runner.pending.front().second.error("lan_media", "현재 연결을 먼저 종료해 주세요.");
    runner.pending.clear();
    ASSERT_TRUE(run_until([&] { return connecting->done; }));
    EXPECT_FALSE(controller->connecting());
    EXPECT_FALSE(controller->showViewer());
    EXPECT_EQ(controller->visibleError(), "현재 연결을 먼저 종료해 주세요.");
}

TEST_F(LanControllerTest, GrantGettersFollowTheStatus) {
    make();
    struct Row {
        EncodableMap status;
        std::int64_t generation;
        bool granted, armed, hasGrant;
    };
    EncodableMap granted = activeViewer("r-1", kPeer);
    granted["controlGranted"] = true;
    granted["inputArmed"] = true;
    granted["controlGeneration"] = EncodableValue(std::int64_t{1} << 33);
    EncodableMap host = granted;
    host["role"] = "host";
    const std::vector<Row> rows{
        {granted, std::int64_t{1} << 33, true, true, true},
        {granted, 1, true, true, false},
        {host, std::int64_t{1} << 33, false, false, false},
        {statusOf("idle"), 0, false, false, false},
    };
    for (const Row& row : rows) {
        runner.status = row.status;
        poll();
        EXPECT_EQ(controller->controlGranted(), row.granted);
        EXPECT_EQ(controller->inputArmed(), row.armed);
        EXPECT_EQ(controller->hasGrant(row.generation), row.hasGrant);
    }
}

TEST_F(LanControllerTest, DisposalWhileStatusIsOutstandingDropsTheReply) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "disposed");
        make();
        runner.status = statusOf("failed");
        runner.status["error"] = "late";
        runner.held = {"status"};
        auto pass = startVoid(controller->refresh());
        ASSERT_TRUE(run_until([&] { return runner.received("status"); }));
        notifications = 0;
        if (destroy) {
            controller.reset();
        } else {
            controller->dispose();
        }
        runner.release("status");
        testing::drain_events();
        EXPECT_FALSE(pass->done);
        EXPECT_EQ(notifications, 0);
        if (!destroy) {
            EXPECT_TRUE(controller->status().empty());
            EXPECT_FALSE(runTask(controller->command("stop")));
        }
        runner.held.clear();
        runner.calls.clear();
    }
}

// The fake runner of the app's tests answers the status keys the runner
// answers: exactly those the contract names.
TEST(FakeRunnerStatus, AnswersEveryStatusKeyOfTheContractAndNoOther) {
    std::set<std::string> answered;
    for (const auto& [key, value] : testing::preInitializeStatus()) answered.insert(key);
    const std::set<std::string> named(contract::lan::kStatusKeys.begin(), contract::lan::kStatusKeys.end());
    EXPECT_EQ(answered, named);
}

}  // namespace
}  // namespace app
