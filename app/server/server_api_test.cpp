// test-labels: e2e
// The device API against zerav-test-server started by the test: the account
// signs in through the real issuer flow (the browser being `zerav-test-server
// browse`), the runner side of "remote.lan_media" answers "serverProof" with
// a real device key on a temporary profile, and the server checks every
// proof. Time bounds and token expiry run on a fake clock.

#include "app/server/server_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/core/channel_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/testing/test_support.hpp"
#include "app/testing/fake_runner.hpp"
#include "app/testing/server_control.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/server_proof.hpp"
#include "testing/test_programs.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using test_support::TestServerProcess;
using testing::FakeClock;
using testing::run_until;
using testing::runTask;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The client with the signaling half standing in: an authenticated
// connection counts as online, as the server's "ready" would make it.
class TestClient : public DeviceServerClient {
public:
    using DeviceServerClient::DeviceServerClient;
    void force(std::string state) { setState(std::move(state)); }

protected:
    Task<void> openSignaling() override {
        setState("online");
        co_return;
    }
};

// The failure text of a step, "" when it succeeded.
template <class T>
std::string failureOf(Task<T> step) {
    try {
        runTask(std::move(step));
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

Task<void> sendAndNote(DeviceServerClient& client, const Json& report, std::vector<std::string>& outcomes) {
    try {
        Task<std::int64_t> sending = client.sendDiagnostic(report);
        co_await std::move(sending);
        outcomes.push_back("sent");
    } catch (const std::exception& failure) {
        outcomes.push_back(failure.what());
    }
}

class ServerApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile_ = folder_ / "profile";
        std::filesystem::create_directories(profile_);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        device_ = std::make_unique<remote::identity::DeviceIdentity>(profile_);
        publicKey_ = remote::hex_lower(device_->public_key());
        clock_.setUtc(std::chrono::system_clock::now());
        testing::keepIdentitySession(runner_, profile_);
        // The runner's answer: the device key's signature over the proof text.
        testing::answerServerProof(runner_, *device_);
        server_ = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, std::vector<std::string>{"--control"});
    }
    void TearDown() override {
        clients_.clear();
        identity_.reset();
        browser_.reset();
    }

    TalvoIdentity& identity() {
        if (!identity_) {
            browser_ = std::make_unique<testing::TestBrowser>(folder_, ZERAV_TEST_SERVER, server_->issuer());
            identity_ = std::make_unique<TalvoIdentity>(channel_, clock_, browser_->settings());
        }
        return *identity_;
    }
    void signIn() { runTask(identity().signIn()); }

    TestClient& client() {
        ServerClientHooks hooks;
        hooks.invoke = [this](std::string method, toolkit::EncodableMap arguments) {
            return channel_.invoke(std::move(method), toolkit::EncodableValue(std::move(arguments)));
        };
        hooks.changed = [this] { ++changes_; };
        hooks.reportError = [this](const std::exception& failure) { reported_.push_back(failureText(failure)); };
        clients_.push_back(std::make_unique<TestClient>(std::move(hooks), identity(), clock_,
                                                        DeviceServerClient::Settings{server_->server(), {}}));
        return *clients_.back();
    }

    // A signed-in, registered and authenticated client.
    TestClient& registered() {
        signIn();
        TestClient& made = client();
        runTask(made.initialize(profile_, publicKey_));
        runTask(made.registerDevice("책상 PC"));
        EXPECT_EQ(made.state(), "online");
        return made;
    }

    nlohmann::json call(const std::string& method, const std::string& path) {
        return testing::serverCall(server_->server(), method, path);
    }
    void control(const std::string& endpoint, const nlohmann::json& body) {
        testing::serverControl(server_->server(), endpoint, body);
    }
    std::vector<nlohmann::json> logged(const std::string& path) { return testing::serverLog(server_->server(), path); }

    test_support::TempFolder temp_{"server-api-test"};
    std::filesystem::path folder_ = temp_.path();
    std::filesystem::path profile_;
    std::unique_ptr<remote::identity::DeviceIdentity> device_;
    std::string publicKey_;
    int changes_ = 0;
    std::vector<std::string> reported_;
    FakeClock clock_;
    bool application_ = (testing::application(), true);
    testing::FakeRunner runner_;
    ChannelClient channel_{runner_.appMessenger(), "remote.lan_media"};
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<testing::TestBrowser> browser_;
    std::unique_ptr<TalvoIdentity> identity_;
    std::vector<std::unique_ptr<TestClient>> clients_;
};

TEST_F(ServerApiTest, RegisterResolveAndDiagnosticRoundTrips) {
    TestClient& made = registered();
    EXPECT_TRUE(std::regex_match(made.code(), std::regex("[1-9][0-9]{8}")));
    EXPECT_FALSE(made.token().empty());
    EXPECT_FALSE(made.busy());
    // Registration and the connection's authentication: both proofs signed by the runner and accepted.
    EXPECT_EQ(runner_.callsOf("serverProof").size(), 2u);
    ASSERT_EQ(logged("/api/device/register").size(), 1u);
    const auto registration = nlohmann::json::parse(logged("/api/device/register")[0]["body"].get<std::string>());
    EXPECT_EQ(registration["name"], "책상 PC");
    EXPECT_EQ(registration["publicKey"], publicKey_);
    const auto auth = logged("/api/device/auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0]["headers"]["x-talvo-authorization"], "Bearer " + identity().requireToken());

    const auto saved = nlohmann::ordered_json::parse(readFile(profile_ / "server-registry.json"));
    EXPECT_EQ(saved.dump(), nlohmann::ordered_json({{"version", 1},
                                                    {"publicKey", publicKey_},
                                                    {"code", made.code()},
                                                    {"known", nlohmann::ordered_json::object()}})
                                .dump());

    const Json resolved = runTask(made.resolve(made.code()));
    EXPECT_EQ(resolved["publicKey"], publicKey_);
    EXPECT_EQ(logged("/api/device/resolve/" + made.code())[0]["headers"]["authorization"], "Bearer " + made.token());

    const Json report = {
        {"version", 1}, {"kind", "session"}, {"message", "연결 실패 \"quoted\""}, {"lines", {"a", "b"}}};
    const std::int64_t id = runTask(made.sendDiagnostic(report));
    const nlohmann::json diagnostics = call("GET", "/test/diagnostics");
    const nlohmann::json& stored = diagnostics["reports"];
    ASSERT_EQ(static_cast<std::int64_t>(stored.size()), id);
    EXPECT_EQ(stored.back().dump(), nlohmann::json::parse(report.dump()).dump());
}

TEST_F(ServerApiTest, CallersNeedingAFreshTokenShareOneRenewal) {
    TestClient& made = registered();
    const std::string firstToken = made.token();
    control("reset", {});
    clock_.advance(3575s);  // past the device token's expiry less its margin, the sign-in still valid

    std::vector<std::string> outcomes;
    const Json first_report = {{"n", 1}};
    const Json second_report = {{"n", 2}};
    TaskScope scope;
    scope.start(sendAndNote(made, first_report, outcomes));
    scope.start(sendAndNote(made, second_report, outcomes));
    ASSERT_TRUE(run_until([&] { return outcomes.size() == 2; }));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"sent", "sent"}));
    EXPECT_EQ(logged("/api/device/challenge").size(), 1u);
    EXPECT_EQ(logged("/api/device/auth").size(), 1u);
    EXPECT_EQ(logged("/api/device/diagnostics").size(), 2u);
    EXPECT_NE(made.token(), firstToken);
}

TEST_F(ServerApiTest, AnAuthAnswerWithAnotherCodeKeepsTheOldToken) {
    TestClient& made = registered();
    const std::string token = made.token();
    control("fault",
            {{"path", "/api/device/auth"},
             {"status", 200},
             {"body", nlohmann::json({{"code", "123456789"}, {"token", "other"}, {"expiresIn", 3600}}).dump()}});
    clock_.advance(3575s);
    EXPECT_EQ(failureOf(made.sendDiagnostic({{"n", 1}})), "서버 기기 코드가 변경되었습니다.");
    EXPECT_EQ(made.token(), token);
    EXPECT_TRUE(logged("/api/device/diagnostics").empty());
}

TEST_F(ServerApiTest, AnswersAtTheEdges) {
    TestClient& made = registered();
    // A JSON object of exactly `size` bytes.
    const auto padded = [](std::size_t size) {
        std::string text = R"({"pad":")";
        text.append(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    struct Row {
        const char* name;
        nlohmann::json fault;
        std::string failure;
        int status;
    };
    const std::vector<Row> rows = {
        {"exactly 140000 bytes", {{"status", 200}, {"body", padded(140000)}}, "", 0},
        {"140001 bytes", {{"status", 200}, {"body", padded(140001)}}, "서버 응답이 너무 큽니다.", 0},
        {"404 with a detail",
         {{"status", 404}, {"body", R"({"detail":"기기를 찾을 수 없음"})"}},
         "기기를 찾을 수 없음",
         404},
        {"404 with a detail of another kind",
         {{"status", 404}, {"body", R"({"detail":7})"}},
         "서버 요청 실패 (404)",
         404},
        {"500 that is not JSON",
         {{"status", 500}, {"body", "<html>oops</html>"}, {"contentType", "text/html"}},
         "서버 요청 실패 (500)",
         500},
        {"302 not followed", {{"redirect", "/api/device/elsewhere"}, {"body", "{}"}}, "서버 요청 실패 (302)", 302},
        {"200 with an array", {{"status", 200}, {"body", "[1]"}}, "잘못된 서버 응답입니다.", 0},
        {"200 with invalid UTF-8", {{"status", 200}, {"bodyBase64", "eyJhIjoi_yJ9"}}, "잘못된 서버 응답입니다.", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        nlohmann::json fault = row.fault;
        fault["path"] = "/api/device/resolve/" + made.code();
        control("fault", fault);
        int status = 0;
        std::string failure;
        try {
            runTask(made.resolve(made.code()));
        } catch (const ServerResponseException& error) {
            status = error.status();
            failure = error.what();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, row.failure);
        EXPECT_EQ(status, row.status);
    }
    EXPECT_TRUE(logged("/api/device/elsewhere").empty());
}

TEST_F(ServerApiTest, AStalledBodyFailsAsATimeOut) {
    TestClient& made = registered();
    control("fault", {{"path", "/api/device/resolve/" + made.code()}, {"stall", true}});
    std::optional<std::string> failure;
    bool timeout = false;
    TaskScope scope;
    scope.start([](TestClient& client, std::optional<std::string>& out, bool& timedOut) -> Task<void> {
        try {
            co_await client.resolve(client.code());
            out = "";
        } catch (const TimeoutFailure& error) {
            timedOut = true;
            out = error.what();
        } catch (const std::exception& error) {
            out = error.what();
        }
    }(made, failure, timeout));
    ASSERT_TRUE(run_until([&] { return !logged("/api/device/resolve/" + made.code()).empty(); }));
    testing::drain_events();
    clock_.advance(19s);
    testing::drain_events();
    EXPECT_FALSE(failure.has_value());
    clock_.advance(1s);
    ASSERT_TRUE(run_until([&] { return failure.has_value(); }));
    EXPECT_TRUE(timeout);
    EXPECT_EQ(*failure, "서버 응답 대기 시간이 초과되었습니다.");
}

TEST_F(ServerApiTest, ARefusedRegistryFailsInitializeBeforeAnyRequest) {
    const std::string otherKey(128, 'a');
    const std::string goodPeer = R"({"key":")" + otherKey + R"(","identity":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})";
    const auto registry = [&](const std::string& version, const std::string& key, const std::string& known) {
        return R"({"version":)" + version + R"(,"publicKey":")" + key + R"(","code":"123456789","known":)" + known +
               "}";
    };
    std::string large = registry("1", publicKey_, "{}");
    large.append(131073 - large.size(), ' ');
    struct Row {
        const char* name;
        std::string text;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"131073 bytes", large, "서버 기기 목록이 너무 큽니다."},
        {"version 2", registry("2", publicKey_, "{}"), "등록된 기기 키가 현재 프로필과 다릅니다."},
        {"another key", registry("1", otherKey, "{}"), "등록된 기기 키가 현재 프로필과 다릅니다."},
        {"known value not an object", registry("1", publicKey_, R"({"123456789":"x"})"),
         "서버 기기 목록의 형식이 잘못되었습니다."},
        {"known key too short",
         registry("1", publicKey_, R"({"123456789":{"key":"ab","identity":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"}})"),
         "서버 기기 목록의 형식이 잘못되었습니다."},
        {"known identity of another kind",
         registry("1", publicKey_, R"({"123456789":{"key":")" + otherKey + R"(","identity":5}})"),
         "서버 기기 목록의 형식이 잘못되었습니다."},
        {"known code with a leading 0", registry("1", publicKey_, R"({"012345678":)" + goodPeer + "}"),
         "서버 기기 목록의 형식이 잘못되었습니다."},
        {"not JSON", "{", "서버 기기 목록의 형식이 잘못되었습니다."},
    };
    signIn();
    control("reset", {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::ofstream out(profile_ / "server-registry.json", std::ios::trunc);
            out << row.text;
        }
        TestClient& made = client();
        EXPECT_EQ(failureOf(made.initialize(profile_, publicKey_)), row.failure);
        EXPECT_EQ(made.code(), "");
        // It does not run again in this app run.
        std::filesystem::remove(profile_ / "server-registry.json");
        EXPECT_EQ(failureOf(made.initialize(profile_, publicKey_)), "");
        EXPECT_EQ(made.state(), "unregistered");
    }
    EXPECT_TRUE(logged("").empty());
}

TEST_F(ServerApiTest, AValidRegistryIsLoadedAndItsKnownPeersNamed) {
    const std::string peerKey(128, 'b');
    const std::string text = R"({"version":1,"publicKey":")" + publicKey_ +
                             R"(","code":"","known":{"987654321":{"key":")" + peerKey +
                             R"(","identity":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"}}})";
    std::ofstream(profile_ / "server-registry.json") << text;
    TestClient& made = client();
    runTask(made.initialize(profile_, publicKey_));
    EXPECT_EQ(made.displayCode("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "fallback"), "987654321");
    EXPECT_EQ(made.displayCode("ABCDEFGHIJKLMNOPQRSTUVWXY2", "fallback"), "fallback");
    EXPECT_EQ(made.state(), "unregistered");
    EXPECT_TRUE(logged("").empty());
}

TEST_F(ServerApiTest, ConnectionLabels) {
    TestClient& made = client();
    struct Row {
        bool signedIn;
        const char* state;
        const char* label;
    };
    const std::vector<Row> rows = {
        {false, "offline", "Talvo 로그인 필요"},   {false, "online", "서버 연결됨"},
        {false, "retrying", "Talvo 로그인 필요"},  {true, "online", "서버 연결됨"},
        {true, "connecting", "서버 연결 중…"},     {true, "retrying", "서버 재연결 대기"},
        {true, "auth_rejected", "기기 인증 필요"}, {true, "offline", "서버 연결"},
        {true, "unregistered", "서버 연결"},       {true, "registering", "서버 연결"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.state) + (row.signedIn ? " signed in" : ""));
        if (row.signedIn && !identity().signedIn()) signIn();
        made.force(row.state);
        EXPECT_EQ(made.connectionLabel(), row.label);
    }
    // An expired sign-in while online still reads as connected.
    clock_.advance(2h);
    EXPECT_FALSE(identity().signedIn());
    made.force("online");
    EXPECT_EQ(made.connectionLabel(), "서버 연결됨");
}

TEST_F(ServerApiTest, RegisterWhileOnlineOrBusyAndDiagnosticsWhileNotOnlineSendNothing) {
    TestClient& made = registered();
    control("reset", {});
    runTask(made.registerDevice("다른 이름"));
    made.force("retrying");
    EXPECT_EQ(failureOf(made.sendDiagnostic({{"n", 1}})), "서버에 연결된 인증 기기에서 전송할 수 있습니다.");
    EXPECT_TRUE(logged("").empty());
}

TEST_F(ServerApiTest, WithoutAServerAddressNothingIsSent) {
    ServerClientHooks hooks;
    auto inert = makeInertServerClient(std::move(hooks));
    runTask(inert->initialize(profile_, publicKey_));
    runTask(inert->registerDevice("책상 PC"));
    EXPECT_EQ(inert->state(), "unregistered");
    EXPECT_EQ(inert->code(), "");
    EXPECT_EQ(failureOf(inert->sendDiagnostic({{"n", 1}})), "서버에 연결된 인증 기기에서 전송할 수 있습니다.");
    EXPECT_TRUE(logged("").empty());
    EXPECT_FALSE(std::filesystem::exists(profile_ / "server-registry.json"));
}

TEST(ServerBaseAddress, OnlyHttpsOrLoopbackHttp) {
    struct Row {
        const char* address;
        const char* checked;  // null: refused
    };
    const std::vector<Row> rows = {
        {"https://zerav.example", "https://zerav.example"},
        {"https://zerav.example:8443/", "https://zerav.example:8443"},
        {"http://localhost:8080", "http://localhost:8080"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9"},
        {"http://[::1]:9", "http://[::1]:9"},
        {"http://zerav.example", nullptr},
        {"http://127.0.0.2", nullptr},
        {"http://localhost.zerav.example", nullptr},
        {"ftp://zerav.example", nullptr},
        {"wss://zerav.example", nullptr},
        {"zerav.example", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        if (row.checked) {
            EXPECT_EQ(checkServerBaseAddress(row.address), row.checked);
        } else {
            try {
                checkServerBaseAddress(row.address);
                ADD_FAILURE() << "accepted";
            } catch (const FormatFailure& failure) {
                EXPECT_STREQ(failure.what(), "서버는 HTTPS 주소여야 합니다.");
            }
        }
    }
}

}  // namespace
}  // namespace app
