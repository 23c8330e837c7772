// test-labels: e2e
// The signaling socket and the session relay of the product-server client
// against zerav-test-server started by the test on 127.0.0.1. Each device
// has a real device key on a temporary profile and its own runner side,
// which signs the server's challenges and records and answers "wanStart",
// "wanDeliver", "wanDrain" and "stop". The account signs in through the
// real issuer flow. Every timer of the client runs on a fake clock.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/core/channel_client.hpp"
#include "app/server/server_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/testing/test_support.hpp"
#include "app/testing/fake_runner.hpp"
#include "app/testing/server_control.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "testing/test_programs.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TestServerProcess;
using testing::FakeClock;
using testing::FakeRunner;
using testing::run_until;
using testing::runTask;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kStrangerKey(128, 'c');
const std::string kStrangerCode = "987654321";

std::string stranger(const char* type, const std::string& sessionId) {
    return json({{"type", type},
                 {"sessionId", sessionId},
                 {"peerCode", kStrangerCode},
                 {"peerKey", kStrangerKey},
                 {"iceServers", json::array()}})
        .dump();
}

// A known-peer entry with the index's code, a key and an identity of its own.
std::pair<std::string, Json> peerEntry(int index) {
    std::string identity(26, 'A');
    identity[24] = static_cast<char>('A' + index / 26);
    identity[25] = static_cast<char>('A' + index % 26);
    std::string key(128, '0');
    const std::string digits = std::to_string(index);
    key.replace(0, digits.size(), digits);
    return {std::to_string(300000000 + index), Json{{"key", key}, {"identity", identity}}};
}

struct Device {
    std::filesystem::path profile;
    std::unique_ptr<remote::identity::DeviceIdentity> key;
    std::string publicKey;
    std::string identity;
    FakeRunner runner;
    ChannelClient channel{runner.appMessenger(), "remote.lan_media"};
    EncodableList drain;  // what the next "wanDrain" answers
    std::vector<std::string> reported;
    std::unique_ptr<DeviceServerClient> client;

    DeviceServerClient& operator*() { return *client; }
    DeviceServerClient* operator->() { return client.get(); }
    std::vector<FakeRunner::Call> calls(std::string_view method) const { return runner.callsOf(method); }
};

class ServerSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        clock_.setUtc(std::chrono::system_clock::now());
        server_ = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, std::vector<std::string>{"--control"});
    }
    void TearDown() override {
        if (stopped_) ::kill(server_->pid(), SIGCONT);
        for (auto& device : devices_) device->client.reset();
        identity_.reset();
        browser_.reset();
    }

    // The account, signed in once through the first device's runner.
    TalvoIdentity& identity(Device& first) {
        if (!identity_) {
            browser_ = std::make_unique<testing::TestBrowser>(folder_, ZERAV_TEST_SERVER, server_->issuer());
            testing::keepIdentitySession(first.runner, first.profile);
            identity_ = std::make_unique<TalvoIdentity>(first.channel, clock_, browser_->settings());
            runTask(identity_->signIn());
        }
        return *identity_;
    }

    Device& device() {
        auto made = std::make_unique<Device>();
        Device& device = *made;
        devices_.push_back(std::move(made));
        device.profile = folder_ / ("profile-" + std::to_string(devices_.size()));
        std::filesystem::create_directories(device.profile);
        device.key = std::make_unique<remote::identity::DeviceIdentity>(device.profile);
        device.publicKey = remote::hex_lower(device.key->public_key());
        device.identity = device.key->device_code();
        testing::answerServerProof(device.runner, *device.key);
        for (const char* method : {"wanStart", "wanDeliver", "stop"})
            device.runner.script("remote.lan_media", method, FakeRunner::Reply::ok());
        device.runner.handle("remote.lan_media", "wanDrain", [&device](const auto&, toolkit::MethodResult result) {
            result.success(EncodableValue(std::exchange(device.drain, {})));
        });
        identity(device);
        makeClient(device);
        return device;
    }

    void makeClient(Device& device) {
        ServerClientHooks hooks;
        hooks.invoke = [&device](std::string method, EncodableMap arguments) {
            return device.channel.invoke(std::move(method), EncodableValue(std::move(arguments)));
        };
        hooks.reportError = [&device](const std::exception& failure) {
            device.reported.push_back(failureText(failure));
        };
        device.client = std::make_unique<DeviceServerClient>(std::move(hooks), *identity_, clock_,
                                                             DeviceServerClient::Settings{server_->server(), {}});
    }

    // A registered device, online.
    Device& online() {
        Device& made = device();
        runTask(made->initialize(made.profile, made.publicKey));
        runTask(made->registerDevice("책상 PC"));
        EXPECT_TRUE(run_until([&] { return made->state() == "online"; })) << made->state();
        return made;
    }

    // The device's client made anew on a registry with these known peers.
    void reopen(Device& device, const Json& known) {
        const std::string code = device->code();
        const std::size_t closed = closedOf(code).size();
        device->dispose();
        ASSERT_TRUE(run_until([&] { return closedOf(code).size() > closed; }));
        device.client.reset();
        ServerRegistry registry{code, known};
        std::ofstream(device.profile / kRegistryFileName) << serverRegistryText(device.publicKey, registry);
        makeClient(device);
        runTask(device->initialize(device.profile, device.publicKey));
        ASSERT_TRUE(run_until([&] { return device->state() == "online"; })) << device->state();
    }

    void control(const std::string& endpoint, const json& body) {
        testing::serverControl(server_->server(), endpoint, body);
    }
    void inject(Device& device, const std::string& text) {
        control("send", {{"code", device->code()}, {"text", text}});
    }
    // The server closes the device's socket and has let go of it.
    void drop(Device& device, int code = 1001) {
        const std::size_t closed = closedOf(device->code()).size();
        control("drop", {{"code", device->code()}, {"close", {{"code", code}}}});
        ASSERT_TRUE(run_until([&] { return closedOf(device->code()).size() > closed; }));
    }

    json entries() { return testing::serverCall(server_->server(), "GET", "/test/log")["entries"]; }
    // The messages the device sent on its sockets, of one type (all when empty).
    std::vector<json> sent(const std::string& code, const std::string& type = {}) {
        std::vector<json> out;
        for (const auto& entry : entries()) {
            if (entry.value("kind", "") != "frame" || entry.value("code", "") != code || !entry.contains("text"))
                continue;
            json message = json::parse(entry["text"].get<std::string>(), nullptr, false);
            if (message.is_object() && (type.empty() || message.value("type", "") == type)) out.push_back(message);
        }
        return out;
    }
    // Waits until the server logged `count` such messages; gives them.
    std::vector<json> awaitSent(const std::string& code, const std::string& type, std::size_t count) {
        std::vector<json> out;
        EXPECT_TRUE(run_until([&] { return (out = sent(code, type)).size() >= count; })) << type;
        if (out.size() < count) out.resize(count);
        return out;
    }
    std::vector<json> closedOf(const std::string& code) {
        std::vector<json> out;
        for (const auto& entry : entries())
            if (entry.value("kind", "") == "closed" && entry.value("code", "") == code) out.push_back(entry);
        return out;
    }
    std::size_t authRequests() { return testing::serverLog(server_->server(), "/api/device/auth").size(); }

    // Waits until the runner got `count` calls of the method.
    void awaitCalls(Device& device, const char* method, std::size_t count) {
        ASSERT_TRUE(run_until([&] { return device.calls(method).size() >= count; })) << method;
        EXPECT_EQ(device.calls(method).size(), count) << method;
    }
    // A session announced by a stranger, taken by the device.
    void strangerSession(Device& device, const std::string& id) {
        const std::size_t started = device.calls("wanStart").size();
        inject(device, stranger("incoming", id));
        awaitCalls(device, "wanStart", started + 1);
        ASSERT_TRUE(run_until([&] { return device->sessionId() == id; }));
    }
    // A server "error" without session: once it is reported, every earlier message was handled.
    void settle(Device& device) {
        const std::string marker = "marker " + std::to_string(++markers_);
        inject(device, json({{"type", "error"}, {"message", marker}}).dump());
        ASSERT_TRUE(run_until([&] {
            return std::find(device.reported.begin(), device.reported.end(), marker) != device.reported.end();
        }));
    }
    void pump(Device& device, EncodableMap status) { runTask(device->pump(std::move(status))); }
    // The retry timer fires after exactly `wait`, and the attempt ends retrying again.
    void expectRetryAfter(Device& device, Clock::Duration wait) {
        ASSERT_EQ(device->state(), "retrying");
        clock_.advance(wait - 1ms);
        EXPECT_EQ(device->state(), "retrying");
        clock_.advance(1ms);
        EXPECT_EQ(device->state(), "connecting");
    }
    std::string failureOf(Task<void> step) {
        try {
            runTask(std::move(step));
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    }

    test_support::TempFolder temp_{"server-socket-test"};
    std::filesystem::path folder_ = temp_.path();
    FakeClock clock_;
    bool application_ = (testing::application(), true);
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<testing::TestBrowser> browser_;
    std::unique_ptr<TalvoIdentity> identity_;
    std::vector<std::unique_ptr<Device>> devices_;
    bool stopped_ = false;
    int markers_ = 0;
};

TEST_F(ServerSocketTest, InvalidMessagesCloseTheSocketAndBlockReconnection) {
    struct Row {
        const char* name;
        json behaviour;
        std::string reported;
        int closeCode;
        std::string closeReason;
    };
    const std::vector<Row> rows = {
        {"ready with another code",
         {{"readyCode", "123456789"}},
         "서버 기기 코드 불일치",
         1008,
         "invalid_server_message"},
        {"binary frame", {{"binary", true}}, "잘못된 서버 메시지입니다.", 1008, "invalid_server_message"},
        {"140,001 characters", {{"text", 140001}}, "잘못된 서버 메시지입니다.", 1008, "invalid_server_message"},
        {"2 MiB", {{"text", 2 * 1024 * 1024}}, "잘못된 서버 메시지입니다.", 1009, "Received message is too big."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Device& device = online();
        json behaviour = row.behaviour;
        behaviour["code"] = device->code();
        control("socket", behaviour);
        drop(device);
        ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
        clock_.advance(2s);
        ASSERT_TRUE(run_until([&] { return device->state() == "auth_rejected"; })) << device->state();
        EXPECT_TRUE(device->rejected());
        EXPECT_EQ(device.reported, std::vector<std::string>{row.reported});
        ASSERT_TRUE(run_until([&] { return closedOf(device->code()).size() == 2; }));
        EXPECT_EQ(closedOf(device->code())[1]["closeCode"], row.closeCode);
        EXPECT_EQ(closedOf(device->code())[1]["closeReason"], row.closeReason);
        // No automatic retry after a rejection.
        const std::size_t attempts = authRequests();
        clock_.advance(60s);
        testing::drain_events();
        EXPECT_EQ(authRequests(), attempts);
        EXPECT_EQ(device->state(), "auth_rejected");
    }

    // 140,000 characters are a message like any other.
    Device& device = online();
    control("socket", {{"code", device->code()}, {"text", 140000}});
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    clock_.advance(2s);
    ASSERT_TRUE(run_until([&] { return device->state() == "online"; }));
    settle(device);
    EXPECT_EQ(device->state(), "online");
    EXPECT_EQ(closedOf(device->code()).size(), 1u);
}

TEST_F(ServerSocketTest, AlreadyOnlineRetriesWithGrowingDelaysUntilReady) {
    Device& device = online();
    control("socket",
            {{"code", device->code()}, {"noReady", true}, {"close", {{"code", 1008}, {"reason", "already_online"}}}});
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    for (const Clock::Duration wait : {2000ms, 5000ms, 10000ms, 30000ms, 30000ms}) {
        SCOPED_TRACE(wait.count());
        expectRetryAfter(device, wait);
        ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; })) << device->state();
        EXPECT_FALSE(device->rejected());
    }
    EXPECT_EQ(closedOf(device->code()).back()["closeReason"], "already_online");

    control("socket", {{"code", device->code()}});
    expectRetryAfter(device, 30s);
    ASSERT_TRUE(run_until([&] { return device->state() == "online"; })) << device->state();
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    expectRetryAfter(device, 2s);
    ASSERT_TRUE(run_until([&] { return device->state() == "online"; })) << device->state();
    EXPECT_TRUE(device.reported.empty());
}

TEST_F(ServerSocketTest, NoReadyClosesWithReadyTimeoutAndRetries) {
    Device& device = online();
    control("socket", {{"code", device->code()}, {"noReady", true}});
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    const std::size_t auths = sent("", "auth").size();
    clock_.advance(2s);
    ASSERT_TRUE(run_until([&] { return sent("", "auth").size() == auths + 1; }));
    EXPECT_EQ(sent("", "auth").back(),
              json({{"type", "auth"}, {"token", device->token()}, {"capabilities", "turn-udp-v1"}}));
    clock_.advance(9999ms);
    testing::drain_events();
    EXPECT_EQ(device->state(), "connecting");
    clock_.advance(1ms);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; })) << device->state();
    ASSERT_TRUE(run_until([&] { return closedOf(device->code()).size() == 2; }));
    EXPECT_EQ(closedOf(device->code())[1]["closeCode"], 1001);
    EXPECT_EQ(closedOf(device->code())[1]["closeReason"], "ready_timeout");
    EXPECT_TRUE(device.reported.empty());
}

TEST_F(ServerSocketTest, ASocketThatDoesNotOpenWithinTwentySecondsIsGivenUp) {
    Device& device = online();
    control("fault", {{"path", "/api/device/socket"}, {"stall", true}});
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    const std::size_t upgrades = testing::serverLog(server_->server(), "/api/device/socket").size();
    clock_.advance(2s);
    ASSERT_TRUE(
        run_until([&] { return testing::serverLog(server_->server(), "/api/device/socket").size() > upgrades; }));
    clock_.advance(19999ms);
    testing::drain_events();
    EXPECT_EQ(device->state(), "connecting");
    clock_.advance(1ms);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; })) << device->state();
    EXPECT_FALSE(device->socketOpen());
    EXPECT_TRUE(device.reported.empty());  // a time-out is temporary: retried, not shown
    // The next attempt opens.
    expectRetryAfter(device, 5s);
    ASSERT_TRUE(run_until([&] { return device->state() == "online"; })) << device->state();
}

TEST_F(ServerSocketTest, AnnouncementsThatCannotBeTakenAreRejected) {
    Device& host = online();
    Device& peer = online();

    // A session exists.
    strangerSession(host, "s-1");
    const EncodableMap started = host.calls("wanStart")[0].arguments.get<EncodableMap>();
    EXPECT_EQ(started, (EncodableMap{{"host", true},
                                     {"iceServers", EncodableList{}},
                                     {"sessionId", "s-1"},
                                     {"peerCode", kStrangerCode},
                                     {"peerKey", kStrangerKey}}));
    inject(host, stranger("incoming", "s-2"));
    ASSERT_TRUE(run_until([&] { return !sent(host->code(), "reject").empty(); }));
    EXPECT_EQ(sent(host->code(), "reject").back(), json({{"type", "reject"}, {"sessionId", "s-2"}}));
    EXPECT_EQ(host->sessionId(), "s-1");
    runTask(host->end());
    EXPECT_EQ(awaitSent(host->code(), "close", 1).size(), 1u);
    awaitCalls(host, "stop", 1);

    // Requests are not received.
    host->setReceiveRequests(false);
    inject(host, stranger("incoming", "s-3"));
    ASSERT_TRUE(run_until([&] { return sent(host->code(), "reject").size() == 2; }));
    EXPECT_EQ(sent(host->code(), "reject").back()["sessionId"], "s-3");
    host->setReceiveRequests(true);

    // An outgoing request is pending (the server holds it unanswered).
    control("socket", {{"code", host->code()}, {"holdConnect", true}});
    runTask(host->connect(peer->code()));
    EXPECT_TRUE(host->requesting());
    EXPECT_EQ(awaitSent(host->code(), "connect", 1).back(), json({{"type", "connect"}, {"targetCode", peer->code()}}));
    inject(host, stranger("incoming", "s-4"));
    // "requested" for the pending code under a key other than the resolved one.
    inject(host,
           json({{"type", "requested"}, {"sessionId", "s-5"}, {"peerCode", peer->code()}, {"peerKey", kStrangerKey}})
               .dump());
    ASSERT_TRUE(run_until([&] { return sent(host->code(), "reject").size() == 4; }));
    EXPECT_EQ(sent(host->code(), "reject")[2]["sessionId"], "s-4");
    EXPECT_EQ(sent(host->code(), "reject")[3]["sessionId"], "s-5");
    EXPECT_EQ(host.calls("wanStart").size(), 1u);
    EXPECT_EQ(host->state(), "online");
    EXPECT_TRUE(host.reported.empty());

    // Twenty seconds without an answer end the request; nothing goes to the server.
    const std::size_t frames = sent(host->code()).size();
    clock_.advance(19999ms);
    EXPECT_TRUE(host->requesting());
    clock_.advance(1ms);
    EXPECT_FALSE(host->requesting());
    EXPECT_EQ(host.reported, std::vector<std::string>{"연결 요청 응답 시간이 초과되었습니다."});
    testing::drain_events();
    const auto after = sent(host->code());
    for (std::size_t index = frames; index < after.size(); ++index) EXPECT_EQ(after[index]["type"], "ping");
}

TEST_F(ServerSocketTest, APeerWhoseKnownKeyChangedIsRejectedAndTheSocketClosed) {
    Device& device = online();
    Json known = Json::object();
    known[kStrangerCode] = Json{{"key", std::string(128, 'd')}, {"identity", std::string(26, 'Q')}};
    reopen(device, known);
    const std::size_t closed = closedOf(device->code()).size();
    inject(device, stranger("incoming", "s-1"));
    ASSERT_TRUE(run_until([&] { return device->state() == "auth_rejected"; })) << device->state();
    EXPECT_EQ(awaitSent(device->code(), "reject", 1).back(), json({{"type", "reject"}, {"sessionId", "s-1"}}));
    EXPECT_EQ(device.reported, std::vector<std::string>{"저장된 상대 기기 키가 변경되었습니다. 연결을 중단했습니다."});
    ASSERT_TRUE(run_until([&] { return closedOf(device->code()).size() == closed + 1; }));
    EXPECT_EQ(closedOf(device->code()).back()["closeCode"], 1008);
    EXPECT_EQ(closedOf(device->code()).back()["closeReason"], "invalid_server_message");
    EXPECT_FALSE(device->sessionId().has_value());
    EXPECT_TRUE(device.calls("wanStart").empty());
}

TEST_F(ServerSocketTest, ARunnerThatRefusesTheSessionTakesTheInvalidMessagePath) {
    Device& device = online();
    device.runner.script("remote.lan_media", "wanStart",
                         FakeRunner::Reply::fail("lan_media", "Finish the current session first"));
    const std::size_t closed = closedOf(device->code()).size();
    inject(device, stranger("incoming", "s-1"));
    ASSERT_TRUE(run_until([&] { return device->state() == "auth_rejected"; })) << device->state();
    EXPECT_EQ(awaitSent(device->code(), "reject", 1).back(), json({{"type", "reject"}, {"sessionId", "s-1"}}));
    EXPECT_EQ(device.reported, std::vector<std::string>{"Finish the current session first"});
    EXPECT_FALSE(device->sessionId().has_value());
    ASSERT_TRUE(run_until([&] { return closedOf(device->code()).size() == closed + 1; }));
    EXPECT_EQ(closedOf(device->code()).back()["closeReason"], "invalid_server_message");
}

TEST_F(ServerSocketTest, ServerClosedAndRelayedMessagesOfTheCurrentSessionOnly) {
    Device& device = online();
    strangerSession(device, "s-1");

    // Signaling of another session is ignored; absent metadata is delivered as "".
    inject(device, json({{"type", "offer"}, {"sessionId", "s-9"}, {"payload", "other"}}).dump());
    inject(device, json({{"type", "offer"}, {"sessionId", "s-1"}, {"payload", "v=0 offer"}}).dump());
    inject(device, json({{"type", "proof"}, {"sessionId", "s-1"}, {"payload", "p"}, {"metadata", "{\"m\":1}"}}).dump());
    awaitCalls(device, "wanDeliver", 2);
    EXPECT_EQ(device.calls("wanDeliver")[0].arguments,
              EncodableValue(
                  EncodableMap{{"sessionId", "s-1"}, {"type", "offer"}, {"payload", "v=0 offer"}, {"metadata", ""}}));
    EXPECT_EQ(device.calls("wanDeliver")[1].arguments,
              EncodableValue(
                  EncodableMap{{"sessionId", "s-1"}, {"type", "proof"}, {"payload", "p"}, {"metadata", "{\"m\":1}"}}));

    // An active session outlives the server's signaling.
    pump(device, EncodableMap{{"wanId", "s-1"}, {"phase", "active"}, {"peerIdentity", std::string(26, 'P')}});
    EXPECT_TRUE(device->sessionActive());
    inject(device, json({{"type", "closed"}, {"sessionId", "s-1"}, {"reason", "signaling_offline"}}).dump());
    settle(device);
    EXPECT_EQ(device->sessionId(), "s-1");
    EXPECT_TRUE(device.calls("stop").empty());
    runTask(device->end());

    // One not yet active ends, without a "close" to the server.
    strangerSession(device, "s-2");
    inject(device, json({{"type", "closed"}, {"sessionId", "s-2"}, {"reason", "signaling_offline"}}).dump());
    awaitCalls(device, "stop", 2);
    EXPECT_FALSE(device->sessionId().has_value());
    for (const auto& message : sent(device->code(), "close")) EXPECT_NE(message["sessionId"], "s-2");
    EXPECT_EQ(device->state(), "online");
}

TEST_F(ServerSocketTest, ARelayedSessionBetweenTwoDevices) {
    Device& viewer = online();
    Device& host = online();
    // Only peers the registry can hold are recorded: the host knows the viewer under its real code.
    runTask(viewer->connect(host->code()));
    awaitCalls(viewer, "wanStart", 1);
    awaitCalls(host, "wanStart", 1);
    const std::string id = *viewer->sessionId();
    EXPECT_EQ(host->sessionId(), id);
    EXPECT_EQ(viewer.calls("wanStart")[0].arguments.get<EncodableMap>().at("host"), EncodableValue(false));
    EXPECT_EQ(host.calls("wanStart")[0].arguments.get<EncodableMap>().at("peerKey"), EncodableValue(viewer.publicKey));

    // Nothing is drained before the runner names the session.
    pump(viewer, EncodableMap{{"wanId", ""}, {"phase", "connecting"}});
    EXPECT_TRUE(viewer.calls("wanDrain").empty());

    const EncodableMap offer{{"sessionId", id},
                             {"type", "offer"},
                             {"payload", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
                             {"metadata", "{\"candidates\":[\"a\\u00e9\"]}"}};
    viewer.drain = EncodableList{
        EncodableMap{{"sessionId", "another"}, {"type", "offer"}, {"payload", "x"}, {"metadata", ""}}, offer};
    pump(viewer, EncodableMap{{"wanId", id}, {"phase", "connecting"}});
    awaitCalls(host, "wanDeliver", 1);
    EXPECT_EQ(host.calls("wanDeliver")[0].arguments, EncodableValue(offer));
    const auto offers = sent(viewer->code(), "offer");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], json::parse(dumpJson(toJson(EncodableValue(offer)))));

    // Both active: each records the other; the viewer's stop closes the host's session.
    pump(viewer, EncodableMap{{"wanId", id}, {"phase", "active"}, {"peerIdentity", host.identity}});
    pump(host, EncodableMap{{"wanId", id}, {"phase", "active"}, {"peerIdentity", viewer.identity}});
    EXPECT_EQ(viewer->known(), Json({{host->code(), {{"key", host.publicKey}, {"identity", host.identity}}}}));
    EXPECT_EQ(host->known(), Json({{viewer->code(), {{"key", viewer.publicKey}, {"identity", viewer.identity}}}}));
    EXPECT_EQ(parseServerRegistry(readFile(viewer.profile / kRegistryFileName), viewer.publicKey).known,
              viewer->known());
    EXPECT_EQ(viewer->displayCode(host.identity, "?"), host->code());

    runTask(viewer->end());
    awaitCalls(viewer, "stop", 1);
    awaitCalls(host, "stop", 1);
    EXPECT_FALSE(host->sessionId().has_value());
    EXPECT_EQ(sent(viewer->code(), "close"), std::vector<json>{json({{"type", "close"}, {"sessionId", id}})});

    // A 26-character identity stands for the known peer's code.
    control("socket", {{"code", viewer->code()}, {"holdConnect", true}});
    runTask(viewer->connect(host.identity));
    EXPECT_EQ(awaitSent(viewer->code(), "connect", 1).back()["targetCode"], host->code());
}

TEST_F(ServerSocketTest, ConnectRefusals) {
    Device& device = online();
    EXPECT_EQ(failureOf(device->connect(device->code())), "이 PC의 코드입니다.");
    EXPECT_EQ(failureOf(device->connect("012345678")), "서버에서 발급한 9자리 코드를 입력하세요.");
    EXPECT_EQ(failureOf(device->connect("12345678")), "서버에서 발급한 9자리 코드를 입력하세요.");
    EXPECT_EQ(failureOf(device->connect("123456789")), "unknown device code");
    EXPECT_FALSE(device->requesting());
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    EXPECT_EQ(failureOf(device->connect("123456789")), "서버 연결 상태와 현재 연결을 확인하세요.");
    EXPECT_TRUE(sent(device->code(), "connect").empty());
}

TEST_F(ServerSocketTest, KnownPeersKeepTheNewestFifty) {
    Device& viewer = online();
    Device& host = online();
    const Json hostEntry{{"key", host.publicKey}, {"identity", host.identity}};
    Json full = Json::object();
    for (int index = 0; index < 50; ++index) full[peerEntry(index).first] = peerEntry(index).second;
    Json again = Json::object();
    again[host->code()] = hostEntry;
    for (int index = 0; index < 49; ++index) again[peerEntry(index).first] = peerEntry(index).second;

    struct Row {
        const char* name;
        Json before;
        std::string oldest;  // the first code kept
    };
    const std::vector<Row> rows = {
        {"51st drops the oldest", full, peerEntry(1).first},
        {"a peer met again moves to the newest", again, peerEntry(0).first},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reopen(viewer, row.before);
        runTask(viewer->connect(host->code()));
        ASSERT_TRUE(run_until([&] { return viewer->sessionId().has_value() && host->sessionId().has_value(); }));
        const std::string id = *viewer->sessionId();
        pump(viewer, EncodableMap{{"wanId", id}, {"phase", "active"}, {"peerIdentity", host.identity}});
        ASSERT_EQ(viewer->known().size(), 50u);
        EXPECT_EQ(viewer->known().begin().key(), row.oldest);
        EXPECT_EQ(viewer->known().back(), hostEntry);
        EXPECT_EQ((--viewer->known().end()).key(), host->code());
        EXPECT_EQ(parseServerRegistry(readFile(viewer.profile / kRegistryFileName), viewer.publicKey).known.dump(),
                  viewer->known().dump());
        runTask(viewer->end());
        ASSERT_TRUE(run_until([&] { return !host->sessionId().has_value(); }));
    }
}

TEST_F(ServerSocketTest, ALostSocketKeepsAnActiveSessionAndEndsAnInactiveOne) {
    Device& device = online();
    strangerSession(device, "s-1");
    pump(device, EncodableMap{{"wanId", "s-1"}, {"phase", "active"}, {"peerIdentity", std::string(26, 'P')}});
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    EXPECT_EQ(device->sessionId(), "s-1");
    EXPECT_TRUE(device.calls("stop").empty());
    expectRetryAfter(device, 2s);
    ASSERT_TRUE(run_until([&] { return device->state() == "online"; }));
    EXPECT_EQ(device->sessionId(), "s-1");
    runTask(device->end());
    awaitCalls(device, "stop", 1);

    strangerSession(device, "s-2");
    drop(device);
    ASSERT_TRUE(run_until([&] { return device->state() == "retrying"; }));
    awaitCalls(device, "stop", 2);
    EXPECT_FALSE(device->sessionId().has_value());
    EXPECT_TRUE(device.reported.empty());
}

TEST_F(ServerSocketTest, AServerThatStopsAnsweringPingsIsLeftWithinTwoIntervals) {
    Device& device = online();
    // Answered pings keep the socket.
    for (int round = 0; round < 3; ++round) {
        clock_.advance(20s);
        EXPECT_TRUE(device->keepAliveOutstanding());
        ASSERT_TRUE(run_until([&] { return !device->keepAliveOutstanding(); }));
    }
    EXPECT_EQ(device->state(), "online");
    EXPECT_FALSE(sent(device->code(), "ping").empty());

    const std::size_t closed = closedOf(device->code()).size();
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    stopped_ = true;
    clock_.advance(20s);
    EXPECT_EQ(device->state(), "online");
    clock_.advance(20s);
    EXPECT_EQ(device->state(), "retrying");
    EXPECT_FALSE(device->socketOpen());
    EXPECT_FALSE(device->rejected());
    ::kill(server_->pid(), SIGCONT);
    stopped_ = false;
    ASSERT_TRUE(run_until([&] { return closedOf(device->code()).size() > closed; }));
    expectRetryAfter(device, 2s);
    ASSERT_TRUE(run_until([&] { return device->state() == "online"; })) << device->state();
}

}  // namespace
}  // namespace app
