// test-labels: x11 e2e
// The session controller on the app side of a messenger hub and the real
// session bridge with the real session engine on the runner side, on a
// private Xvfb, a temporary profile folder and 127.0.0.1: after initialize
// the device listens and is found by its code; turning "receiveRequests" off
// stops listening and is saved in the profile folder; a profile the
// controller creates reaches the runner's access policy.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>

#include <QAbstractButton>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/stores/device_library.hpp"
#include "app/session/lan_controller.hpp"
#include "app/testing/test_support.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "runner/approval_window.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/lan_engine_test_support.hpp"
#include "tools/session_probe_test_support.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeClock;
using app::testing::run_until;
using app::testing::runTask;
using remote::tools::testing::free_port;
using remote::tools::testing::run_probe;
using remote::tools::testing::socket_listed;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

class LanControllerBridgeTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<remote::media::testing::PrivateXServer> xserver;

    static void SetUpTestSuite() { xserver = lan_engine_testing::start_private_display(1280, 720); }
    static void TearDownTestSuite() { xserver.reset(); }

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (folder.string() + "/config").c_str(), 1);
        window = std::make_unique<QWidget>();
        view = new QWidget(window.get());
        bridge = std::make_unique<runner::LanBridge>(hub.runner(), registrar, window.get(), view,
                                                     lan_engine_testing::real_engine_platform());
        controller = std::make_unique<LanController>(hub.app(), clock, AppSettings{}, std::nullopt);
    }
    void TearDown() override {
        controller.reset();
        bridge.reset();
        window.reset();
        toolkit::testing::drain_events();
    }

    // Polls as the controller's timer would until the status says `listening`.
    bool pollUntilListening(bool listening) {
        return run_until([&] {
            runTask(controller->refresh());
            const EncodableValue* value = controller->status().find_value("listening");
            return value != nullptr && *value == EncodableValue(listening);
        });
    }

    // Polls as the app does until the session has ended and the device
    // listens again; `end` is the one status that showed the end.
    bool pollUntilEnded(std::string& end) {
        return run_until([&] {
            runTask(controller->refresh());
            if (controller->terminal()) {
                end = controller->phase() + ", core reason " +
                      std::to_string(integerOr(controller->status(), "coreReason", 0)) + ", error \"" +
                      textOr(controller->status(), "error") + "\"";
            }
            return !controller->showViewer() && boolOr(controller->status(), "listening", false);
        });
    }

    fs::path profileFolder() const { return folder.path() / "profile"; }

    remote::tools::testing::TempFolder folder;
    int port = free_port(SOCK_STREAM);
    int discoveryPort = free_port(SOCK_DGRAM);
    FakeClock clock;
    remote::viewer::testing::ManualRegistrar registrar;
    toolkit::MessengerHub hub;
    std::unique_ptr<QWidget> window;
    QWidget* view = nullptr;
    std::unique_ptr<runner::LanBridge> bridge;
    std::unique_ptr<LanController> controller;
};

TEST_F(LanControllerBridgeTest, ListensIsFoundStopsListeningAndTakesProfiles) {
    runTask(controller->initialize(EncodableMap{{"profileDir", profileFolder().string()},
                                                {"bindAddress", "127.0.0.1"},
                                                {"port", port},
                                                {"discoveryPort", discoveryPort}}));
    // The store switch sends the settings; the bridge then listens.
    ASSERT_TRUE(pollUntilListening(true)) << controller->visibleError();
    EXPECT_EQ(controller->profilePath(), profileFolder().string());
    EXPECT_FALSE(controller->serverMode());
    EXPECT_TRUE(controller->visibleError().empty()) << controller->visibleError();
    EXPECT_TRUE(socket_listed("tcp", port, true));

    const std::string code = controller->status().at("localCode").get<std::string>();
    ASSERT_EQ(code.size(), 9u);
    const auto found =
        run_probe({"discover", "--bind", "127.0.0.1", "--port", std::to_string(discoveryPort), "--code", code});
    ASSERT_EQ(found.exit_code, 0) << found.output;
    EXPECT_EQ(found.lines.front().value("address", ""), "127.0.0.1") << found.output;
    EXPECT_EQ(found.lines.front().value("port", 0), port) << found.output;
    EXPECT_EQ(found.lines.front().value("deviceCode", ""), bridge->options_template().identity->device_code())
        << found.output;

    // "receiveRequests" off: the session port is no longer served and the
    // settings are in the profile folder.
    Json settings = controller->library().settings();
    settings["receiveRequests"] = false;
    ASSERT_TRUE(runTask(controller->saveSettings(settings))) << controller->visibleError();
    ASSERT_TRUE(pollUntilListening(false));
    EXPECT_FALSE(socket_listed("tcp", port, true));
    std::ifstream stored(profileFolder() / std::string(kDeviceLibraryFileName));
    ASSERT_TRUE(stored.is_open());
    EXPECT_EQ(Json::parse(stored).at("settings"), settings);

    // A profile made by the controller is known to the runner's access
    // policy; an id it never sent is not.
    std::string created;
    ASSERT_TRUE(runTask(controller->editProfiles([&created](PermissionProfiles& profiles) -> Task<void> {
        created = (co_await profiles.create("Desk")).id;
    }))) << controller->visibleError();
    ASSERT_FALSE(created.empty());
    struct Case {
        std::string profile;
        bool accepted;
    };
    for (const Case& c : {Case{"never-sent", false}, Case{created, true}}) {
        const bool accepted = runTask(controller->command(
            "setAccessPassword", EncodableMap{{"password", "harbor-lantern-42"}, {"profile", c.profile}}));
        EXPECT_EQ(accepted, c.accepted) << c.profile << ": " << controller->visibleError();
    }
    EXPECT_TRUE(controller->visibleError().empty()) << controller->visibleError();
}

// A viewer session with a zerav-probe host that ends it: by the host's own
// stop (its time limit, as "연결 종료" or its program's quit do), by the
// host's process dying, or by the host refusing the request ("거절") before
// it was ever active. Back home, the controller says which.
TEST_F(LanControllerBridgeTest, TheViewerIsToldWhyTheSessionEnded) {
    struct Case {
        const char* name;
        bool kill;    // else the host stops the session itself
        bool reject;  // the host refuses the request
        const char* text;
    };
    // Each host in turn on the same ports; the viewer looks codes up there.
    const std::string hostPort = std::to_string(free_port(SOCK_STREAM));
    const int hostDiscovery = free_port(SOCK_DGRAM);
    runTask(controller->initialize(EncodableMap{{"profileDir", profileFolder().string()},
                                                {"bindAddress", "127.0.0.1"},
                                                {"port", port},
                                                {"discoveryPort", discoveryPort},
                                                {"lookupPort", hostDiscovery}}));
    ASSERT_TRUE(pollUntilListening(true)) << controller->visibleError();
    for (const Case& c : {Case{"the host stops", false, false, kPeerEndedSessionText},
                          Case{"the host dies", true, false, kConnectionLostText},
                          Case{"the host refuses", false, true, kRequestRejectedText}}) {
        SCOPED_TRACE(c.name);
        const char* const tag = c.kill ? "kill" : c.reject ? "reject" : "stop";
        const std::string hostProfile = (folder.path() / (std::string("host-") + tag)).string();
        const std::string code = run_probe({"identity", "--profile", hostProfile}).lines.at(0).value("numericCode", "");
        ASSERT_EQ(code.size(), 9u);
        remote::tools::testing::LiveProbe host({"host", "--bind", "127.0.0.1", "--profile", hostProfile, "--port",
                                                hostPort, "--discovery-port", std::to_string(hostDiscovery),
                                                "--approve", c.reject ? "reject" : "view", "--timeout", "600",
                                                "--seconds", c.kill ? "600" : "2"});
        remote::tools::testing::wait_for_host(std::stoi(hostPort), hostDiscovery);
        runTask(controller->connect(code));
        EXPECT_TRUE(controller->sessionEnd().empty());
        if (!c.reject) {
            ASSERT_TRUE(run_until([&] {
                runTask(controller->refresh());
                return controller->activeViewer();
            })) << controller->visibleError();
            EXPECT_TRUE(controller->sessionEnd().empty());
        }
        if (c.kill) host.signal(SIGKILL);
        // A dead peer is noticed within about 3.5 s.
        std::string end;
        ASSERT_TRUE(pollUntilEnded(end)) << controller->phase();
        EXPECT_EQ(controller->sessionEnd(), c.text) << end << "; " << controller->visibleError();
    }
}

// A hosted session with a zerav-probe viewer that ends it: by the viewer's
// own stop (its time limit, as "연결 종료" or its program's quit do), by the
// viewer's process dying, or by the viewer's process standing still (stopped)
// until this host gives it up. Back home, the controller says which, and
// shows no error beside it.
TEST_F(LanControllerBridgeTest, TheHostIsToldWhyItsSessionEnded) {
    struct Case {
        const char* name;
        int signal;  // 0: the viewer stops the session itself
        const char* text;
    };
    runTask(controller->initialize(EncodableMap{{"profileDir", profileFolder().string()},
                                                {"bindAddress", "127.0.0.1"},
                                                {"port", port},
                                                {"discoveryPort", discoveryPort}}));
    ASSERT_TRUE(pollUntilListening(true)) << controller->visibleError();
    const std::string code = controller->status().at("localCode").get<std::string>();
    for (const Case& c : {Case{"the viewer stops", 0, kPeerEndedSessionText},
                          Case{"the viewer dies", SIGKILL, kConnectionLostText},
                          Case{"the viewer stands still", SIGSTOP, kConnectionLostText}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pollUntilListening(true)) << controller->visibleError();
        const std::string viewerProfile = (folder.path() / ("viewer-" + std::to_string(c.signal))).string();
        remote::tools::testing::LiveProbe viewer({"viewer", "--bind", "127.0.0.1", "--profile", viewerProfile,
                                                  "--code", code, "--discovery-port", std::to_string(discoveryPort),
                                                  "--timeout", "600", "--seconds", c.signal != 0 ? "600" : "2"});
        // Approved in the prompt as a person does. The last session's end
        // is no longer told once this request waits at the prompt.
        std::optional<std::string> endAtThePrompt;
        ASSERT_TRUE(run_until([&] {
            runTask(controller->refresh());
            QWidget* prompt = bridge->approval_prompt().window();
            auto* approve = prompt != nullptr ? prompt->findChild<QAbstractButton*>("approve") : nullptr;
            if (approve != nullptr && approve->isEnabled()) {
                if (!endAtThePrompt) endAtThePrompt = controller->sessionEnd();
                approve->click();
            }
            return controller->phase() == "active";
        })) << controller->phase() << " " << controller->visibleError();
        EXPECT_EQ(endAtThePrompt, std::optional<std::string>(""));
        EXPECT_TRUE(controller->sessionEnd().empty());
        if (c.signal != 0) viewer.signal(c.signal);
        // A peer that stopped answering is given up within about 3.5 s.
        std::string end;
        ASSERT_TRUE(pollUntilEnded(end)) << controller->phase();
        EXPECT_EQ(controller->sessionEnd(), c.text) << end;
        EXPECT_TRUE(controller->visibleError().empty())
            << controller->visibleError() << " (" << controller->reportedError() << ")";
        if (c.signal == SIGSTOP) viewer.signal(SIGCONT);
    }
}

}  // namespace
}  // namespace app
