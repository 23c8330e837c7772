// test-labels: e2e
// The session controller with a product-server address, against
// zerav-test-server started by the test on 127.0.0.1: the store switch puts
// the runner into server mode and starts the real server client, whose
// sign-in, registration and socket go to the test server; the status the
// screens see carries the server's code and state. The runner side is the
// fake runner with a real device key on a temporary profile. Timers run on
// a fake clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/session/lan_controller.hpp"
#include "app/testing/test_support.hpp"
#include "app/testing/fake_runner.hpp"
#include "app/testing/server_control.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "testing/test_programs.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

using test_support::TestServerProcess;
using testing::FakeClock;
using testing::FakeRunner;
using testing::run_until;
using testing::runTask;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

const std::string kPeerIdentity(26, 'K');
const std::string kPeerCode = "987654321";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class LanControllerServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile_ = folder_ / "profile";
        std::filesystem::create_directories(profile_);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        clock_.setUtc(std::chrono::system_clock::now());
        key_ = std::make_unique<remote::identity::DeviceIdentity>(profile_);
        publicKey_ = remote::hex_lower(key_->public_key());
        server_ = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, std::vector<std::string>{"--control"});
        browser_ = std::make_unique<testing::TestBrowser>(folder_, ZERAV_TEST_SERVER, server_->issuer());

        testing::keepIdentitySession(runner_, profile_);
        testing::answerServerProof(runner_, *key_);
        runner_.handle("remote.lan_media", "status",
                       [this](const auto&, toolkit::MethodResult result) { result.success(runner_.status()); });
        for (const char* method : {"configureProfiles", "serverMode", "configure", "stop"})
            runner_.script("remote.lan_media", method, FakeRunner::Reply::ok());
        runner_.status()["profilePath"] = profile_.string();
        runner_.status()["publicKey"] = publicKey_;
        runner_.status()["recentDevices"] = EncodableList{testing::recentDevice(kPeerIdentity, "111111111", 1),
                                                          testing::recentDevice("ABC", "222222222", 2)};
    }
    void TearDown() override {
        controller_.reset();
        browser_.reset();
    }

    LanController& controller() {
        AppSettings settings{server_->server(), server_->issuer()};
        controller_ = std::make_unique<LanController>(
            runner_.appMessenger(), clock_, settings, std::nullopt,
            deviceServerClientFactory(runner_.appMessenger(), clock_, browser_->settings(),
                                      DeviceServerClient::Settings{server_->server(), {}}));
        return *controller_;
    }
    void poll() { runTask(controller_->refresh()); }
    std::vector<std::string> lanCalls() const {
        std::vector<std::string> out;
        for (const auto& call : runner_.log())
            if (call.channel == "remote.lan_media" && call.method.rfind("identitySession", 0) != 0 &&
                call.method != "serverProof")
                out.push_back(call.method);
        return out;
    }
    const EncodableValue& shown(const char* key) const { return controller_->status().at(key); }

    test_support::TempFolder temp_{"lan-controller-server-test"};
    std::filesystem::path folder_ = temp_.path();
    std::filesystem::path profile_;
    FakeClock clock_;
    bool application_ = (testing::application(), true);
    FakeRunner runner_;
    std::unique_ptr<remote::identity::DeviceIdentity> key_;
    std::string publicKey_;
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<testing::TestBrowser> browser_;
    std::unique_ptr<LanController> controller_;
};

TEST_F(LanControllerServerTest, TheStoreSwitchStartsTheServerClientAndTheStatusShowsIt) {
    LanController& lan = controller();
    poll();
    EXPECT_EQ(lanCalls(), (std::vector<std::string>{"status", "configureProfiles", "serverMode", "configure"}));
    EXPECT_EQ(runner_.callsOf("serverMode")[0].arguments, EncodableValue(EncodableMap{{"enabled", true}}));
    EXPECT_TRUE(lan.serverMode());
    // Not registered: no code, not listening, whatever the runner says.
    runner_.status()["listening"] = true;
    poll();
    EXPECT_EQ(lan.server().state(), "unregistered");
    EXPECT_EQ(shown("localCode"), EncodableValue(""));
    EXPECT_EQ(shown("listening"), EncodableValue(false));

    runTask(lan.server().signInIdentity());
    runTask(lan.server().registerDevice("책상 PC"));
    ASSERT_TRUE(run_until([&] { return lan.server().state() == "online"; })) << lan.server().state();
    poll();
    EXPECT_EQ(shown("localCode"), EncodableValue(lan.server().code()));
    EXPECT_EQ(shown("listening"), EncodableValue(true));
    EXPECT_EQ(lan.server().connectionLabel(), "서버 연결됨");

    // The user's stop reaches the runner though the client has no session.
    ASSERT_FALSE(lan.server().sessionId().has_value());
    runner_.clearLog();
    EXPECT_TRUE(runTask(lan.command("stop")));
    EXPECT_EQ(runner_.callsOf("stop").size(), 1u);
    EXPECT_FALSE(lan.error().has_value());

    // Requests switched off: not listening.
    Json settings = lan.library().settings();
    settings["receiveRequests"] = false;
    ASSERT_TRUE(runTask(lan.saveSettings(settings)));
    poll();
    EXPECT_FALSE(lan.server().receiveRequests());
    EXPECT_EQ(shown("listening"), EncodableValue(false));
}

TEST_F(LanControllerServerTest, AConnectionErrorIsClearedOnceOnlineAndKnownPeersNameRecentDevices) {
    // Registered earlier, with a known peer.
    {
        LanController& first = controller();
        poll();
        runTask(first.server().signInIdentity());
        runTask(first.server().registerDevice("책상 PC"));
        ASSERT_TRUE(run_until([&] { return first.server().state() == "online"; }));
        const std::string code = first.server().code();
        first.dispose();
        ASSERT_TRUE(run_until([&] {
            const auto log = testing::serverCall(server_->server(), "GET", "/test/log");
            for (const auto& entry : log["entries"])
                if (entry.value("kind", "") == "closed" && entry.value("code", "") == code) return true;
            return false;
        }));
        controller_.reset();
        ServerRegistry registry = parseServerRegistry(readFile(profile_ / kRegistryFileName), publicKey_);
        registry.known[kPeerCode] = Json{{"key", std::string(128, 'e')}, {"identity", kPeerIdentity}};
        std::ofstream(profile_ / kRegistryFileName) << serverRegistryText(publicKey_, registry);
    }

    // The automatic connection fails for good: a connection error, offline, no retry.
    testing::serverControl(server_->server(), "fault",
                           {{"path", "/api/device/auth"}, {"status", 400}, {"body", R"({"detail":"기기 인증 거부"})"}});
    LanController& lan = controller();
    poll();
    ASSERT_TRUE(run_until([&] { return lan.error().has_value(); }));
    EXPECT_EQ(*lan.error(), "기기 인증 거부");
    EXPECT_TRUE(lan.connectionError());
    EXPECT_EQ(lan.server().state(), "offline");
    poll();
    EXPECT_EQ(shown("listening"), EncodableValue(false));
    EXPECT_EQ(shown("localCode"), EncodableValue(lan.server().code()));
    const auto& recent = shown("recentDevices").get<EncodableList>();
    EXPECT_EQ(recent[0].get<EncodableMap>().at("displayCode"), EncodableValue(kPeerCode));
    EXPECT_EQ(recent[1].get<EncodableMap>().at("displayCode"), EncodableValue("222222222"));

    // The user's reconnection goes online, and the error goes with it.
    runTask(lan.server().connectServer());
    ASSERT_TRUE(run_until([&] { return lan.server().state() == "online"; })) << lan.server().state();
    EXPECT_FALSE(lan.error().has_value());
    EXPECT_FALSE(lan.connectionError());
    poll();
    EXPECT_EQ(shown("listening"), EncodableValue(true));
}

}  // namespace
}  // namespace app
