// test-labels: x11 e2e
// A server-relayed session between two devices in one process: each device
// is a session controller on the app side of its own messenger hub and a
// real session bridge with the real session engine on the runner side (no
// STUN server, everything bound to 127.0.0.1, one private Xvfb), signed in
// and registered at zerav-test-server, which relays the signaling. The host
// has a device password for the "view" profile; the viewer connects by the
// host's server code and authenticates with it. Both reach "active", every
// relayed message passes the server unchanged, each registry then knows the
// other device, and the viewer's stop ends the host's session through the
// server.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QWidget>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/session/lan_controller.hpp"
#include "app/testing/test_support.hpp"
#include "app/testing/server_control.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/lan_engine_test_support.hpp"
#include "tools/session_probe_test_support.hpp"
#include "testing/test_programs.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using app::testing::FakeClock;
using app::testing::run_until;
using app::testing::runTask;
using nlohmann::json;
using remote::tools::testing::free_port;
using test_support::TestServerProcess;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr char kPassword[] = "harbor-lantern-42";

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sockets of this process whose local or remote address is not on the
// loopback (an unconnected remote address counts as none); `seen` counts the
// process's IP sockets looked at.
std::vector<std::string> offLoopbackSockets(std::size_t& seen) {
    std::set<std::string> inodes;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    const auto loopback = [](const std::string& address, bool v6, bool remote) {
        const std::string host = address.substr(0, address.find(':'));
        if (remote && host.find_first_not_of('0') == std::string::npos) return true;
        if (!v6) return host.size() == 8 && host.substr(6, 2) == "7F";  // little-endian 127.x.x.x
        if (host == "00000000000000000000000001000000") return true;    // ::1
        return host.substr(0, 24) == "0000000000000000FFFF0000" && host.substr(30, 2) == "7F";
    };
    std::vector<std::string> found;
    for (const char* table : {"tcp", "udp", "tcp6", "udp6"}) {
        const bool v6 = std::string(table).back() == '6';
        std::ifstream in(std::string("/proc/self/net/") + table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (!inodes.count(inode)) continue;
            ++seen;
            if (!loopback(local, v6, false) || !loopback(remote, v6, true))
                found.push_back(std::string(table) + " " + local + " " + remote);
        }
    }
    return found;
}

// One device: a controller, its bridge and what its server client relayed.
struct Device {
    fs::path folder;
    toolkit::MessengerHub hub;
    remote::viewer::testing::ManualRegistrar registrar;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<runner::LanBridge> bridge;
    std::unique_ptr<testing::TestBrowser> browser;
    std::unique_ptr<LanController> controller;
    std::vector<EncodableMap> drained;    // what "wanDrain" gave, in order
    std::vector<EncodableMap> delivered;  // what went to "wanDeliver", in order

    LanController& operator*() { return *controller; }
    LanController* operator->() { return controller.get(); }
    fs::path profile() const { return folder / "profile"; }
    std::string identity() const { return bridge->options_template().identity->device_code(); }
    std::string status(const char* key) const {
        const EncodableValue* value = controller->status().find_value(key);
        const auto* text = value != nullptr ? value->get_if<std::string>() : nullptr;
        return text != nullptr ? *text : std::string();
    }
    bool flag(const char* key) const {
        const EncodableValue* value = controller->status().find_value(key);
        return value != nullptr && value->get_if<bool>() != nullptr && *value->get_if<bool>();
    }
};

using Invoke = decltype(ServerClientHooks::invoke);

// The runner calls of the server client pass through here and are noted.
Task<EncodableValue> noted(Invoke invoke, Device& device, std::string method, EncodableMap arguments) {
    if (method == "wanDeliver") device.delivered.push_back(arguments);
    Task<EncodableValue> calling = invoke(method, std::move(arguments));
    EncodableValue reply = co_await std::move(calling);
    if (method == "wanDrain") {
        if (const auto* list = reply.get_if<EncodableList>())
            for (const auto& item : *list)
                if (const auto* map = item.get_if<EncodableMap>()) device.drained.push_back(*map);
    }
    co_return reply;
}

class ServerSessionTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<remote::media::testing::PrivateXServer> xserver;

    static void SetUpTestSuite() { xserver = lan_engine_testing::start_private_display(1280, 720); }
    static void TearDownTestSuite() { xserver.reset(); }

    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
        clock.setUtc(std::chrono::system_clock::now());
        server = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, std::vector<std::string>{"--control"});
    }
    void TearDown() override {
        for (Device* device : {&viewer, &host}) {
            device->controller.reset();
            device->bridge.reset();
            device->window.reset();
            device->browser.reset();
        }
        toolkit::testing::drain_events();
    }

    // The device initialized in server mode, signed in, registered and online.
    void start(Device& device, const std::string& name) {
        device.folder = folder.path() / name;
        fs::create_directories(device.folder);
        device.window = std::make_unique<QWidget>();
        auto* view = new QWidget(device.window.get());
        device.bridge = std::make_unique<runner::LanBridge>(device.hub.runner(), device.registrar, device.window.get(),
                                                            view, lan_engine_testing::real_engine_platform());
        device.browser = std::make_unique<testing::TestBrowser>(device.folder, ZERAV_TEST_SERVER, server->issuer());
        ServerClientFactory made = deviceServerClientFactory(device.hub.app(), clock, device.browser->settings(),
                                                             DeviceServerClient::Settings{server->server(), {}});
        ServerClientFactory factory = [made, &device](ServerClientHooks hooks) {
            Invoke invoke = hooks.invoke;
            hooks.invoke = [invoke, &device](std::string method, EncodableMap arguments) {
                return noted(invoke, device, std::move(method), std::move(arguments));
            };
            return made(std::move(hooks));
        };
        device.controller = std::make_unique<LanController>(
            device.hub.app(), clock, AppSettings{server->server(), server->issuer()}, std::nullopt, factory);
        runTask(device->initialize(EncodableMap{{"profileDir", device.profile().string()},
                                                {"bindAddress", "127.0.0.1"},
                                                {"port", free_port(SOCK_STREAM)},
                                                {"discoveryPort", free_port(SOCK_DGRAM)}}));
        ASSERT_TRUE(run_until([&] {
            runTask(device->refresh());
            return device->serverMode();
        })) << device->visibleError();
        runTask(device->server().signInIdentity());
        runTask(device->server().registerDevice(name));
        ASSERT_TRUE(run_until([&] { return device->server().state() == "online"; })) << device->server().state();
    }

    // Both controllers poll (and relay) until `done`.
    bool pollUntil(const std::function<bool()>& done) {
        return run_until([&] {
            runTask(viewer->refresh());
            runTask(host->refresh());
            for (const auto& found : offLoopbackSockets(socketsSeen)) offLoopback.insert(found);
            return done();
        });
    }

    remote::tools::testing::TempFolder folder;
    FakeClock clock;
    std::unique_ptr<TestServerProcess> server;
    Device viewer;
    Device host;
    std::set<std::string> offLoopback;
    std::size_t socketsSeen = 0;
};

TEST_F(ServerSessionTest, AViewerReachesAHostThroughTheServerWithItsPassword) {
    ASSERT_NO_FATAL_FAILURE(start(host, "host"));
    ASSERT_NO_FATAL_FAILURE(start(viewer, "viewer"));
    ASSERT_TRUE(runTask(host->command("setAccessPassword", EncodableMap{{"password", kPassword}, {"profile", "view"}})))
        << host->visibleError();

    runTask(viewer->connect(host->server().code()));
    ASSERT_TRUE(pollUntil([&] { return viewer.flag("passwordAvailable") || !viewer->visibleError().empty(); }))
        << viewer.status("phase");
    ASSERT_TRUE(viewer->visibleError().empty()) << viewer->visibleError();
    ASSERT_TRUE(runTask(viewer->command(
        "authenticatePassword", EncodableMap{{"password", kPassword}, {"requestId", viewer.status("requestId")}})))
        << viewer->visibleError();
    ASSERT_TRUE(pollUntil([&] {
        return (viewer.status("phase") == "active" && host.status("phase") == "active") ||
               viewer.status("phase") == "failed" || host.status("phase") == "failed";
    })) << viewer.status("phase")
        << " " << host.status("phase");
    ASSERT_EQ(viewer.status("phase"), "active") << viewer.status("error");
    ASSERT_EQ(host.status("phase"), "active") << host.status("error");
    EXPECT_EQ(viewer.status("peerIdentity"), host.identity());
    EXPECT_EQ(host.status("peerIdentity"), viewer.identity());
    EXPECT_EQ(viewer.status("wanId"), *viewer->server().sessionId());
    EXPECT_EQ(host.status("wanId"), *host->server().sessionId());
    // The screens see the peer by its server code.
    EXPECT_EQ(viewer->server().displayCode(host.identity(), ""), host->server().code());

    // Every message a runner queued: the frame the server got is the drained map exactly as the runner gave
    // it, and for the signaling the server relays, the other runner got payload and metadata unchanged.
    const std::string id = *viewer->server().sessionId();
    const json log = testing::serverCall(server->server(), "GET", "/test/log");
    std::map<const Device*, std::size_t> sentBy;
    std::map<const Device*, std::size_t> deliveredTo;
    for (const auto& entry : log["entries"]) {
        if (entry.value("kind", "") != "frame" || !entry.contains("text")) continue;
        const json message = json::parse(entry["text"].get<std::string>());
        const std::string type = message.value("type", "");
        if (message.value("sessionId", "") != id || type == "close" || type == "reject") continue;
        const bool byViewer = entry["code"] == viewer->server().code();
        Device& sender = byViewer ? viewer : host;
        Device& receiver = byViewer ? host : viewer;
        std::size_t& sent = sentBy[&sender];
        ASSERT_LT(sent, sender.drained.size());
        EXPECT_EQ(entry["text"].get<std::string>(), dumpJson(toJson(EncodableValue(sender.drained[sent++]))));
        if (type != "offer" && type != "answer" && type != "proof") continue;
        std::size_t& delivered = deliveredTo[&receiver];
        ASSERT_LT(delivered, receiver.delivered.size());
        const EncodableMap& arguments = receiver.delivered[delivered++];
        EXPECT_EQ(arguments.at("type"), EncodableValue(type));
        EXPECT_EQ(arguments.at("payload"), EncodableValue(message["payload"].get<std::string>()));
        EXPECT_EQ(arguments.at("metadata"), EncodableValue(message["metadata"].get<std::string>()));
    }
    EXPECT_EQ(sentBy[&viewer], viewer.drained.size());
    EXPECT_EQ(sentBy[&host], host.drained.size());
    EXPECT_EQ(deliveredTo[&viewer], viewer.delivered.size());
    EXPECT_EQ(deliveredTo[&host], host.delivered.size());
    EXPECT_GE(deliveredTo[&viewer], 2u);  // at least the offer and the host's proof
    EXPECT_GE(deliveredTo[&host], 2u);

    // Each registry knows the other device.
    const ServerRegistry viewerRegistry =
        parseServerRegistry(readFile(viewer.profile() / kRegistryFileName),
                            remote::hex_lower(viewer.bridge->options_template().identity->public_key()));
    EXPECT_EQ(viewerRegistry.known[host->server().code()]["identity"], host.identity());
    const ServerRegistry hostRegistry =
        parseServerRegistry(readFile(host.profile() / kRegistryFileName),
                            remote::hex_lower(host.bridge->options_template().identity->public_key()));
    EXPECT_EQ(hostRegistry.known[viewer->server().code()]["identity"], viewer.identity());

    // The viewer's stop reaches the server as "close" and ends the host's session.
    ASSERT_TRUE(runTask(viewer->command("stop"))) << viewer->visibleError();
    ASSERT_TRUE(pollUntil([&] { return !host->server().sessionId().has_value() && host.status("phase") != "active"; }))
        << host.status("phase");
    bool closed = false;
    const json after = testing::serverCall(server->server(), "GET", "/test/log");
    for (const auto& entry : after["entries"]) {
        if (entry.value("kind", "") == "frame" && entry.value("code", "") == viewer->server().code() &&
            entry.contains("text") &&
            json::parse(entry["text"].get<std::string>()) == json({{"type", "close"}, {"sessionId", id}}))
            closed = true;
    }
    EXPECT_TRUE(closed);
    EXPECT_GT(socketsSeen, 0u);
    EXPECT_TRUE(offLoopback.empty()) << *offLoopback.begin();
}

}  // namespace
}  // namespace app
