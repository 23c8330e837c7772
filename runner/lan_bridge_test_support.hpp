#pragma once
// The session bridge's test fixture: a scripted engine, a fake hotkey (or
// the real desktop-wide grab), a private X server, a temporary profile
// folder and the app's end of the channel. For the bridge's own tests only.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QWidget>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "remote/identity/device_identity.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/lan_engine_test_support.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"
#include "testing/temp_folder.hpp"

namespace lan_bridge_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::engine::SessionOptions;
using remote::engine::SessionStatus;
using runner::LanBridge;
using runner::LanBridgePlatform;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodReply;
using toolkit::ReplyKind;

// What the scripted engine was asked and what its snapshots say.
struct Script {
    std::mutex mutex;
    SessionStatus status;
    std::vector<SessionOptions> starts;
    std::vector<std::string> calls;
    std::string respond_error;  // respond throws this text when not empty
    remote::DecodedFrameSink sink;

    void set(const SessionStatus& s) {
        std::lock_guard lock(mutex);
        status = s;
    }
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

class ScriptedEngine final : public remote::engine::SessionEngineApi {
public:
    explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void start(SessionOptions options) override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back("start");
        SessionStatus next;
        next.role = options.host ? "host" : "viewer";
        next.phase = options.host ? "listening" : "signaling";
        next.running = true;
        script_->status = next;
        script_->starts.push_back(std::move(options));
    }
    void stop() override {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back("stop");
        if (script_->status.running) script_->status.phase = "closed";
        script_->status.running = false;
    }
    SessionStatus snapshot() const override {
        std::lock_guard lock(script_->mutex);
        return script_->status;
    }
    void respond(std::int32_t code, std::uint64_t value) override {
        std::lock_guard lock(script_->mutex);
        if (!script_->respond_error.empty()) throw std::runtime_error(script_->respond_error);
        script_->calls.push_back("respond " + std::to_string(code) + " " + std::to_string(value));
    }
    void accept_permissions(const std::string& id, bool control, bool clipboard, std::uint32_t mask) override {
        record("accept " + id + " " + std::to_string(control) + std::to_string(clipboard) + " " + std::to_string(mask));
    }
    void set_adaptive_quality(bool) override { record("set_adaptive_quality"); }
    void set_audio_enabled(bool on) override { record("set_audio_enabled " + std::to_string(on)); }
    void set_audio_endpoints(const std::string&, const std::string&) override { record("set_audio_endpoints"); }
    void set_audio_volume(const std::string&, std::uint32_t) override { record("set_audio_volume"); }
    void set_clipboard_preferences(bool, bool) override { record("set_clipboard_preferences"); }
    void arm_admin_input(const remote::input::HostInput::AdminChannelFactory&) override { record("arm_admin_input"); }
    void report_hotkey(const std::string& id, bool registered) override {
        record("report_hotkey " + id + " " + std::to_string(registered));
    }
    void submit_input(std::uint64_t generation, const RcInputEvent& event) override {
        record("submit_input " + std::to_string(generation) + " " + std::to_string(event.type) + " " +
               std::to_string(event.a));
    }
    // Takes the password and wipes it, as the engine's own buffer does.
    void authenticate_password(const std::string& id, std::string password) override {
        record("authenticate_password " + id + " " + std::to_string(password.size()));
        OPENSSL_cleanse(password.data(), password.capacity());
    }
    void request_quality(const std::string& id, std::int32_t preset, std::int32_t fps, std::int32_t monitor) override {
        record("request_quality " + id + " " + std::to_string(preset) + " " + std::to_string(fps) + " " +
               std::to_string(monitor));
    }
    void resume_host_feature(const std::string& id, std::uint8_t kind) override {
        record("resume_host_feature " + id + " " + std::to_string(kind));
    }
    void pause_clipboard() override { record("pause_clipboard"); }
    void submit_text(std::uint64_t generation, const std::string& text) override {
        record("submit_text " + std::to_string(generation) + " " + text);
    }
    void submit_user_request(std::uint64_t generation, const remote::lan::UserRequest& request) override {
        record("submit_user_request " + std::to_string(generation) + " " + std::to_string(request.kind) + " " +
               request.target + " " + request.arguments);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(script_->mutex);
        script_->calls.push_back(std::move(call));
    }
    std::shared_ptr<Script> script_;
};

struct HotkeyState {
    bool available = true;
    int registrations = 0;
    int unregistrations = 0;
    std::function<void()> pressed;
};

class FakeHotkey final : public runner::EmergencyHotkey {
public:
    explicit FakeHotkey(std::shared_ptr<HotkeyState> state) : state_(std::move(state)) {}
    bool register_hotkey() override {
        ++state_->registrations;
        return state_->available;
    }
    void unregister() override { ++state_->unregistrations; }

private:
    std::shared_ptr<HotkeyState> state_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The host that answers discovery for `code` on 127.0.0.1:`port`, asked
// again until one answers: the responder runs on a thread of its own that a
// loaded machine may start late. Empty when none answered within a safety
// limit far above any real start.
inline std::optional<remote::lan::DiscoveredHost> discover_when_answering(const std::string& code, std::uint16_t port) {
    const remote::lan::LanInterface loopback{"127.0.0.1", "127.0.0.1"};
    const auto limit = std::chrono::steady_clock::now() + 30s;
    do {
        try {
            return remote::lan::discover_host(loopback, code, port, {}, 300ms);
        } catch (const std::exception&) {}
    } while (std::chrono::steady_clock::now() < limit);
    return std::nullopt;
}

// One profile in the channel form "configureProfiles" takes.
inline EncodableMap profile_map(const std::string& id, bool control, bool clipboard, int permissions) {
    return EncodableMap{{contract::lan::key::kId, id},
                        {contract::lan::key::kName, id},
                        {contract::lan::key::kAllowControl, control},
                        {contract::lan::key::kAllowClipboard, clipboard},
                        {contract::lan::key::kSystemPermissions, permissions}};
}

// The three built-in profiles as the app sends them.
inline EncodableList builtin_profiles() {
    return EncodableList{profile_map("basic", true, true, 0x23), profile_map("view", false, false, 0),
                         profile_map("full", true, true, 0xFB)};
}

// What every bridge fixture holds: a private X server of the given size for
// the suite, a main window with its video view, the messenger hub and the
// app's end of the bridge's channel. The derived fixture makes `bridge`; the
// channel, the bridge and the window end in this order after each test.
template <int Width, int Height>
class BridgeWindowTest : public testing::Test {
protected:
    static inline std::unique_ptr<remote::media::testing::PrivateXServer> xserver;

    static void SetUpTestSuite() { xserver = lan_engine_testing::start_private_display(Width, Height); }
    static void TearDownTestSuite() { xserver.reset(); }

    void open_window() {
        window = std::make_unique<QWidget>();
        view = new QWidget(window.get());
    }
    void open_channel() { channel = std::make_unique<toolkit::MethodChannel>(hub.app(), contract::lan::kChannel); }
    void TearDown() override {
        channel.reset();
        bridge.reset();
        window.reset();
        toolkit::testing::drain_events();
    }

    remote::viewer::testing::ManualRegistrar registrar;
    toolkit::MessengerHub hub;
    std::unique_ptr<QWidget> window;
    QWidget* view = nullptr;
    std::unique_ptr<LanBridge> bridge;
    std::unique_ptr<toolkit::MethodChannel> channel;
};

// The bridge with a scripted engine and a fake hotkey, its stores in a
// temporary profile folder.
class LanBridgeTest : public BridgeWindowTest<1280, 800> {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        profile = root / "profile";
        open_window();
        window->setGeometry(100, 100, 640, 480);
        bridge = make_bridge(script, hotkey);
        open_channel();
    }

    std::unique_ptr<LanBridge> make_bridge(std::shared_ptr<Script> s, std::shared_ptr<HotkeyState> h) {
        LanBridgePlatform platform;
        platform.make_engine = [s](remote::DecodedFrameSink sink) {
            s->sink = std::move(sink);
            return std::make_unique<ScriptedEngine>(s);
        };
        if (!desktop_hotkey) {
            platform.make_hotkey = [h](std::function<void()> pressed) {
                h->pressed = std::move(pressed);
                return std::make_unique<FakeHotkey>(h);
            };
        }
        platform.system_clock = [this] { return now; };
        platform.default_profile_folder = [this] { return default_folder(); };
        platform.presenter.clock = clock;
        platform.presenter.pacing = pacing;
        platform.refresh_rate = [this](QWidget*) { return refresh_rate; };
        platform.configure_input_service = [this](bool remove) { service_launches.push_back(remove); };
        return std::make_unique<LanBridge>(hub.runner(), registrar, window.get(), view, std::move(platform));
    }

    fs::path default_folder() {
        if (no_default_folder) throw std::runtime_error("Cannot locate app profile");
        return root / "default";
    }

    MethodReply call(const std::string& method, EncodableValue arguments = {}) {
        std::optional<MethodReply> reply;
        channel->invoke_method(method, std::move(arguments), [&](const MethodReply& r) { reply = r; });
        EXPECT_TRUE(toolkit::testing::run_until([&] { return reply.has_value(); }));
        return reply.value_or(MethodReply{});
    }

    // The error text of a call; "ok" for success, "not implemented" for that.
    std::string outcome(const std::string& method, EncodableValue arguments = {}) {
        const MethodReply reply = call(method, std::move(arguments));
        if (reply.kind == ReplyKind::success) return "ok";
        if (reply.kind == ReplyKind::not_implemented) return "not implemented";
        return reply.code + ": " + reply.message.value_or("");
    }

    // One "status" poll through the channel: its map, or the failure text
    // in `failure` (empty for a poll that answered).
    EncodableMap poll(std::string* failure = nullptr) {
        const MethodReply reply = call(contract::lan::method::kStatus);
        if (failure != nullptr) failure->clear();
        if (reply.kind == ReplyKind::success) return reply.value.get<EncodableMap>();
        const std::string text = reply.code + ": " + reply.message.value_or("");
        if (failure != nullptr) {
            *failure = text;
        } else {
            ADD_FAILURE() << "status poll failed: " << text;
        }
        return {};
    }

    EncodableMap init_arguments(std::uint16_t discovery = 0) {
        EncodableMap arguments{{contract::lan::key::kProfileDir, profile.string()},
                               {contract::lan::key::kBindAddress, "127.0.0.1"},
                               {contract::lan::key::kPort, static_cast<int>(free_udp_port())}};
        arguments[contract::lan::key::kDiscoveryPort] = static_cast<int>(discovery != 0 ? discovery : free_udp_port());
        return arguments;
    }

    // A second device that this one has met: its key is among the recent
    // devices the bridge loads at "initialize".
    void remember_peer() {
        peer = std::make_unique<remote::identity::DeviceIdentity>(root / "peer");
        remote::identity::RecentDevices recent(profile);
        recent.remember(peer->public_key(), 1'700'000'000);
        recent.save();
    }

    SessionOptions viewer_options() {
        SessionOptions options = bridge->options_template();
        options.host = false;
        options.target_code = "123456789";
        return options;
    }

    test_support::TempFolder temp_{"lan-bridge-test"};
    std::filesystem::path root = temp_.path();
    fs::path profile;
    std::uint32_t refresh_rate = 0;      // of the main window's monitor, 0 unknown
    std::vector<bool> service_launches;  // the remove flag of each input-service launch
    bool no_default_folder = false;
    // Set in a derived fixture's constructor: the real desktop-wide grab.
    bool desktop_hotkey = false;
    // The presentation thread's body while interpolation is on; empty: the
    // paced presentation.
    std::function<void(std::stop_token)> pacing;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1'765'000'000'123'456us);
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<HotkeyState> hotkey = std::make_shared<HotkeyState>();
    std::shared_ptr<remote::viewer::testing::ManualClock> clock =
        std::make_shared<remote::viewer::testing::ManualClock>();
    std::unique_ptr<remote::identity::DeviceIdentity> peer;  // after remember_peer()
};

}  // namespace lan_bridge_testing
