// test-labels: x11
// The session bridge's session and viewer commands against a scripted
// engine, with real stores in a temporary profile folder.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "remote/common/text.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "runner/lan_bridge_test_support.hpp"

namespace {

using namespace lan_bridge_testing;

const std::string kFinishFirst = "lan_media: 현재 연결을 먼저 종료해 주세요.";

class LanBridgeCommandsTest : public LanBridgeTest {
protected:
    void SetUp() override {
        LanBridgeTest::SetUp();
        remember_peer();
    }

    void initialize_and_listen() {
        ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
        bridge->set_configured(true);
        bridge->start_listening();
        script->take_calls();
    }

    void set_status(const std::function<void(SessionStatus&)>& change) {
        std::lock_guard lock(script->mutex);
        change(script->status);
    }

    std::string own_code() const { return bridge->options_template().identity->device_code(); }
    std::string peer_key_hex() const { return remote::hex_lower(peer->public_key()); }
    std::string peer_numeric() const { return remote::identity::numeric_code(peer->device_code()); }
};

TEST_F(LanBridgeCommandsTest, ConnectByCode) {
    EXPECT_EQ(outcome("connectCode", EncodableMap{{"code", peer->device_code()}}),
              "lan_media: 기기 초기화를 먼저 완료해 주세요.");
    EXPECT_EQ(outcome("connectCode"), "lan_media: Missing target code");
    initialize_and_listen();

    // This device's own code, however it is typed.
    const std::string own = own_code();
    const std::string numeric = remote::identity::numeric_code(own);
    const std::vector<std::string> own_forms = {
        own,
        own.substr(0, 5) + "-" + own.substr(5, 10) + " " + own.substr(15),
        " " + numeric.substr(0, 3) + " " + numeric.substr(3, 3) + "-" + numeric.substr(6) + " ",
        numeric,
    };
    for (const std::string& form : own_forms) {
        EXPECT_EQ(outcome("connectCode", EncodableMap{{"code", form}}),
                  "lan_media: 이 PC의 코드입니다. 상대 PC의 코드를 입력해 주세요.")
            << form;
    }
    EXPECT_TRUE(script->take_calls().empty());

    // A listening session gives way to the viewer session; the recent
    // device's key is the saved key.
    ASSERT_EQ(outcome("connectCode", EncodableMap{{"code", peer_numeric()}}), "ok");
    EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"stop", "start"}));
    const SessionOptions& viewer = script->starts.back();
    EXPECT_FALSE(viewer.host);
    EXPECT_TRUE(viewer.discover);
    EXPECT_EQ(viewer.target_code, peer_numeric());
    EXPECT_TRUE(viewer.has_saved_peer_key);
    EXPECT_EQ(viewer.saved_peer_key, peer->public_key());

    // An unknown device has no saved key; a running viewer session refuses.
    EXPECT_EQ(outcome("connectCode", EncodableMap{{"code", "123456789"}}), kFinishFirst);
    ASSERT_EQ(outcome("stop"), "ok");
    ASSERT_EQ(outcome("connectCode", EncodableMap{{"code", "123456789"}}), "ok");
    EXPECT_FALSE(script->starts.back().has_saved_peer_key);
}

TEST_F(LanBridgeCommandsTest, WanStartRefusalsLeaveTheSessionAlone) {
    initialize_and_listen();
    ASSERT_EQ(outcome("serverMode", EncodableMap{{"enabled", true}}), "ok");
    script->take_calls();
    const EncodableMap good{
        {"host", false}, {"peerKey", peer_key_hex()}, {"peerCode", peer_numeric()}, {"sessionId", "s-1"}};
    const EncodableMap relay{{"host", "relay.example"}, {"port", 3478}, {"username", "u"}, {"password", "p"}};
    const auto with = [&](const std::string& key, EncodableValue value) {
        EncodableMap arguments = good;
        if (value.is_null()) {
            arguments.erase(key);
        } else {
            arguments[key] = std::move(value);
        }
        return arguments;
    };
    const auto relay_with = [&](const std::string& key, EncodableValue value) {
        EncodableMap entry = relay;
        entry[key] = std::move(value);
        return EncodableList{entry};
    };
    std::string upper_key = peer_key_hex();
    std::transform(upper_key.begin(), upper_key.end(), upper_key.begin(), ::toupper);

    struct Case {
        const char* name;
        EncodableMap arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"three relays", with("iceServers", EncodableList{relay, relay, relay}), "Too many relay endpoints"},
        {"tcp relay", with("iceServers", relay_with("transport", "tcp")), "Unsupported relay transport"},
        {"port 0", with("iceServers", relay_with("port", 0)), "Unsupported relay transport"},
        {"upper-case key", with("peerKey", upper_key), "Invalid hex field"},
        {"device code as peer code", with("peerCode", peer->device_code()), "Invalid server device code"},
        {"no peer code", with("peerCode", EncodableValue()), "Device code length or final padding bits are invalid"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome("wanStart", c.arguments), "lan_media: " + c.expected) << c.name;
    EXPECT_TRUE(script->take_calls().empty());
    EXPECT_EQ(outcome("wanDeliver", EncodableMap{{"sessionId", ""}, {"type", "offer"}}),
              "lan_media: Expired WAN session");

    // A good start with two relays: the options carry them in order.
    EncodableMap second = relay;
    second["host"] = "relay2.example";
    second["transport"] = "udp";
    ASSERT_EQ(outcome("wanStart", with("iceServers", EncodableList{relay, second})), "ok");
    const SessionOptions& options = script->starts.back();
    EXPECT_FALSE(options.host);
    EXPECT_FALSE(options.discover);
    EXPECT_EQ(options.wan_peer_key, peer->public_key());
    EXPECT_EQ(options.wan_peer_code, peer_numeric());
    EXPECT_TRUE(options.has_saved_peer_key);
    ASSERT_EQ(options.relays.size(), 2u);
    EXPECT_EQ(options.relays[1].host, "relay2.example");
    EXPECT_EQ(options.relays[0].password, "p");
    ASSERT_NE(options.wan, nullptr);

    // A refusal now (a session runs) keeps the exchange and the session id.
    EXPECT_EQ(outcome("wanStart", good), kFinishFirst);
    options.wan->send_proof(remote::identity::Signature{});
    options.wan->report_path(true);
    const MethodReply drained = call("wanDrain");
    const EncodableList& list = drained.value.get<EncodableList>();
    ASSERT_EQ(list.size(), 2u);
    const EncodableMap& first = list[0].get<EncodableMap>();
    EXPECT_EQ(first.find_value("sessionId")->get<std::string>(), "s-1");
    EXPECT_EQ(first.find_value("type")->get<std::string>(), "proof");
    EXPECT_EQ(list[1].get<EncodableMap>().find_value("payload")->get<std::string>(), "relay");
    EXPECT_TRUE(call("wanDrain").value.get<EncodableList>().empty());

    EXPECT_EQ(outcome("wanDeliver", EncodableMap{{"sessionId", "s-0"}, {"type", "answer"}}),
              "lan_media: Expired WAN session");
    EXPECT_EQ(outcome("wanDeliver", EncodableMap{{"sessionId", "s-1"}, {"type", "no-such-type"}}),
              "lan_media: Invalid WAN signaling message");

    // Stopping drops the exchange.
    ASSERT_EQ(outcome("stop"), "ok");
    EXPECT_TRUE(call("wanDrain").value.get<EncodableList>().empty());
    EXPECT_EQ(outcome("wanDeliver", EncodableMap{{"sessionId", "s-1"}, {"type", "answer"}}),
              "lan_media: Expired WAN session");
}

TEST_F(LanBridgeCommandsTest, WanStartNeedsServerModeAndRequestsForAHost) {
    initialize_and_listen();
    const EncodableMap host{{"host", true}, {"peerKey", peer_key_hex()}, {"peerCode", peer_numeric()}};
    EXPECT_EQ(outcome("wanStart", host), kFinishFirst);
    ASSERT_EQ(outcome("serverMode", EncodableMap{{"enabled", true}}), "ok");
    ASSERT_EQ(outcome("wanStart", host), "ok");
    EXPECT_TRUE(script->starts.back().host);
}

TEST_F(LanBridgeCommandsTest, ServerModeOffMakesTheHostFindableAgain) {
    const std::uint16_t discovery = free_udp_port();
    ASSERT_EQ(outcome("initialize", init_arguments(discovery)), "ok");
    bridge->set_configured(true);
    const std::string code = own_code();
    const remote::lan::LanInterface loopback{"127.0.0.1", "127.0.0.1"};
    const auto answered_at_once = [&] {
        try {
            return remote::lan::discover_host(loopback, code, discovery, {}, 300ms).device_code == code;
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_EQ(outcome("serverMode", EncodableMap{{"enabled", true}}), "ok");
    // Server mode has stopped the responder when the call answers.
    EXPECT_FALSE(answered_at_once());
    script->take_calls();
    ASSERT_EQ(outcome("serverMode", EncodableMap{{"enabled", false}}), "ok");
    const auto answer = discover_when_answering(code, discovery);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->device_code, code);
    EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_TRUE(script->starts.back().host);
}

TEST_F(LanBridgeCommandsTest, SystemActionMonitorAndCursor) {
    initialize_and_listen();
    set_status([](SessionStatus& s) {
        s.role = "viewer";
        s.phase = "active";
        s.running = true;
        s.control_granted = true;
        s.control_generation = 5;
        s.system_permissions = 0x3;
        s.video_preset = 1080;
        s.video_fps = 60;
        s.monitors = {{0, 1920, 1080, 144}, {1, 1280, 1024, 50}};
        s.cursor_available = true;
        s.cursor = {1, 300, 65535};
    });
    const std::string refused = "lan_media: 상대 PC가 이 시스템 동작을 허용하지 않았습니다.";
    struct Action {
        int action;
        std::int64_t generation;
        std::string expected;
    };
    const std::vector<Action> actions = {
        {4, 5, refused}, {0, 5, refused}, {1, 4, refused}, {3, 5, refused /* bit 2 not granted */}, {2, 5, "ok"},
    };
    for (const Action& a : actions) {
        EXPECT_EQ(
            outcome("systemAction", EncodableMap{{"action", a.action}, {"generation", EncodableValue(a.generation)}}),
            a.expected)
            << a.action << " " << a.generation;
    }
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"submit_input 5 7 2"});

    for (const int monitor : {-1, 2})
        EXPECT_EQ(outcome("setMonitor", EncodableMap{{"monitor", monitor}, {"requestId", "R"}}),
                  "lan_media: Unknown monitor")
            << monitor;
    EXPECT_TRUE(script->take_calls().empty());
    ASSERT_EQ(outcome("setMonitor", EncodableMap{{"monitor", 0}, {"requestId", "R"}}), "ok");
    ASSERT_EQ(outcome("setMonitor", EncodableMap{{"monitor", 1}, {"requestId", "R"}}), "ok");
    ASSERT_EQ(outcome("setQuality", EncodableMap{{"fps", 30}, {"preset", 720}, {"requestId", "R"}}), "ok");
    EXPECT_EQ(script->take_calls(),
              (std::vector<std::string>{"request_quality R 1080 60 0", "request_quality R 1080 50 1",
                                        "request_quality R 720 30 -1"}));

    const auto cursor = [&] {
        const EncodableMap reply = call("cursor").value.get<EncodableMap>();
        std::ostringstream text;
        text << reply.find_value("visible")->get<bool>() << " " << reply.find_value("x")->get<std::int32_t>() << " "
             << reply.find_value("y")->get<std::int32_t>();
        return text.str();
    };
    EXPECT_EQ(cursor(), "1 300 65535");
    set_status([](SessionStatus& s) { s.role = "host"; });
    EXPECT_EQ(cursor(), "0 300 65535");
    set_status([](SessionStatus& s) {
        s.role = "viewer";
        s.phase = "connecting";
    });
    EXPECT_EQ(cursor(), "0 300 65535");
}

TEST_F(LanBridgeCommandsTest, MissingValuesAndForwardedCommands) {
    for (const auto& [method, text] :
         std::vector<std::pair<std::string, std::string>>{{"armInput", "Missing input collection command"},
                                                          {"sendText", "Missing committed text"},
                                                          {"trackpadScroll", "Missing trackpad movement"},
                                                          {"viewport", "Missing image geometry"},
                                                          {"setFullscreen", "Missing fullscreen choice"},
                                                          {"setQuality", "Missing video quality choice"}})
        EXPECT_EQ(outcome(method), "lan_media: " + text) << method;
    EXPECT_EQ(outcome("stop"), "ok");
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"stop"});  // nothing listens before initialize

    ASSERT_EQ(outcome("sendText", EncodableMap{{"generation", 3}, {"text", "안녕"}}), "ok");
    ASSERT_EQ(outcome("userAction", EncodableMap{{"operation", 1}, {"target", "/usr/bin/true"}, {"generation", 3}}),
              "ok");
    ASSERT_EQ(outcome("requestControl"), "ok");
    ASSERT_EQ(outcome("revokeControl"), "ok");
    ASSERT_EQ(outcome("revokeClipboard"), "ok");
    ASSERT_EQ(outcome("clipboardPreferences", EncodableMap{{"send", false}, {"receive", true}}), "ok");
    EXPECT_FALSE(bridge->options_template().clipboard_send);
    EXPECT_TRUE(bridge->options_template().clipboard_receive);
    EXPECT_EQ(script->take_calls(),
              (std::vector<std::string>{"submit_text 3 안녕", "submit_user_request 3 1 /usr/bin/true ", "respond 3 0",
                                        "respond 6 0", "pause_clipboard", "set_clipboard_preferences"}));
}

TEST_F(LanBridgeCommandsTest, ViewerCommandsReleaseTheCollectorFirst) {
    initialize_and_listen();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return window->isActiveWindow(); }));
    view->setGeometry(0, 0, 640, 480);
    view->setFocusPolicy(Qt::StrongFocus);
    view->setFocus();
    set_status([](SessionStatus& s) {
        s.role = "viewer";
        s.phase = "active";
        s.running = true;
        s.control_granted = true;
        s.control_generation = 5;
        s.system_permissions = 0x7;
        s.video_fps = 60;
        s.monitors = {{0, 1920, 1080, 60}};
    });
    ASSERT_EQ(
        outcome("viewport",
                EncodableMap{{"left", 0.0}, {"top", 0.0}, {"width", 640.0}, {"height", 480.0}, {"visible", true}}),
        "ok");
    const std::string release = "submit_input 5 5 0";
    // The calls after arming, without heartbeats.
    const auto calls_after = [&](const std::string& method, const EncodableValue& arguments) {
        EXPECT_EQ(outcome("armInput", EncodableMap{{"enabled", true}, {"generation", 5}}), "ok") << method;
        script->take_calls();
        EXPECT_EQ(outcome(method, arguments), "ok") << method;
        std::vector<std::string> calls;
        for (std::string& c : script->take_calls())
            if (c.rfind("submit_input 5 6 ", 0) != 0) calls.push_back(std::move(c));
        return calls;
    };
    struct Case {
        const char* method;
        EncodableValue arguments;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"revokeControl", {}, {release, "respond 6 0"}},
        {"sendText", EncodableMap{{"generation", 5}, {"text", "a"}}, {release, "submit_text 5 a"}},
        {"setFullscreen", EncodableMap{{"enabled", false}}, {release}},
        {"setMonitor", EncodableMap{{"monitor", 0}, {"requestId", "R"}}, {release, "request_quality R 720 60 0"}},
        {"systemAction", EncodableMap{{"action", 3}, {"generation", 5}}, {release, "submit_input 5 7 3"}},
        {"userAction",
         EncodableMap{{"operation", 2}, {"target", "t"}, {"generation", 5}},
         {release, "submit_user_request 5 2 t "}},
        {"armInput", EncodableMap{{"enabled", false}}, {release}},
    };
    for (const Case& c : cases) EXPECT_EQ(calls_after(c.method, c.arguments), c.calls) << c.method;

    // A refused monitor releases nothing.
    EXPECT_EQ(outcome("armInput", EncodableMap{{"enabled", true}, {"generation", 5}}), "ok");
    script->take_calls();
    EXPECT_EQ(outcome("setMonitor", EncodableMap{{"monitor", 1}, {"requestId", "R"}}), "lan_media: Unknown monitor");
    for (const std::string& c : script->take_calls()) EXPECT_NE(c, release);
    EXPECT_EQ(outcome("armInput", EncodableMap{{"enabled", false}}), "ok");
}

// Where `needle` occurs in the process's heap and anonymous private
// mappings: the region names of the hits.
std::vector<std::string> heap_occurrences(const std::string& needle) {
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    std::vector<std::string> hits;
    std::string line;
    std::vector<char> buffer;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields, path);
        path.erase(0, std::min(path.size(), path.find_first_not_of(' ')));
        if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        if (!path.empty() && path != "[heap]" && path.rfind("[anon", 0) != 0) continue;
        const std::size_t dash = range.find('-');
        const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        buffer.assign(end - begin, 0);
        const ssize_t n = ::pread(mem, buffer.data(), buffer.size(), static_cast<off_t>(begin));
        if (n <= 0) continue;
        if (std::search(buffer.begin(), buffer.begin() + n, needle.begin(), needle.end()) != buffer.begin() + n)
            hits.push_back(path.empty() ? range : path);
        std::fill(buffer.begin(), buffer.end(), 0);
    }
    ::close(mem);
    return hits;
}

TEST_F(LanBridgeCommandsTest, PasswordsLeaveNoCopyInTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    GTEST_SKIP() << "the address sanitizer's shadow and quarantine are no heap to scan";
#endif
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    ASSERT_EQ(outcome("configureProfiles", EncodableMap{{"profiles", builtin_profiles()}, {"defaultId", "basic"}}),
              "ok");
    // 12 bytes, built on the stack (a short text stays in its inline
    // buffer) from two halves of the program's read-only data, so the only
    // heap copies are those the call makes. A text moved from keeps all but
    // its first byte, so the search is for the last 11.
    const auto password = [] {
        std::string text(12, '\0');
        std::memcpy(text.data(), "Qz7#kW", 6);
        std::memcpy(text.data() + 6, "p9!vLx", 6);
        return text;
    };
    for (const std::string method : {"authenticatePassword", "setAccessPassword"}) {
        EncodableMap arguments{{"requestId", "R"}, {"profile", "basic"}};
        arguments["password"] = password();
        ASSERT_EQ(outcome(method, std::move(arguments)), "ok");
        std::string needle = password().substr(1);
        EXPECT_EQ(heap_occurrences(needle), std::vector<std::string>{}) << method;
        OPENSSL_cleanse(needle.data(), needle.capacity());
    }
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"authenticate_password R 12"});
    EXPECT_TRUE(call("accessSettings").value.get<EncodableMap>().find_value("passwordEnabled")->get<bool>());
}

// A refused "wanStart" wipes the relay passwords it had read. (A start that
// fails later, in the bridge's start, is covered beside the bridge's start.)
TEST_F(LanBridgeCommandsTest, ARefusedWanStartLeavesNoRelayPasswordInTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
    GTEST_SKIP() << "the address sanitizer's shadow and quarantine are no heap to scan";
#endif
    initialize_and_listen();
    ASSERT_EQ(outcome("serverMode", EncodableMap{{"enabled", true}}), "ok");
    script->take_calls();
    // 40 bytes made in place and moved, never copied, into the call, which the
    // channel wipes: the only other heap copy is the one the bridge makes. A
    // freed block loses its first bytes to the allocator's own records, so
    // the search is for the last 15 (a needle that stays in its inline buffer).
    const auto password = [] {
        std::string text(40, '\0');
        for (std::size_t i = 0; i < text.size(); i += 8)
            std::memcpy(text.data() + i, i % 16 ? "Vq3$mRt8" : "h6!Kz2Wn", 8);
        return text;
    };
    const auto relay = [&](const char* transport) {
        EncodableMap entry;
        entry["host"] = EncodableValue(std::string("relay.example"));
        entry["port"] = EncodableValue(3478);
        entry["transport"] = EncodableValue(std::string(transport));
        entry["password"] = EncodableValue(password());
        return entry;
    };
    // The second relay is refused after the first one went into the options.
    EncodableList servers;
    servers.push_back(relay("udp"));
    servers.push_back(relay("tcp"));
    EncodableMap arguments{{"host", false}, {"peerKey", peer_key_hex()}, {"peerCode", peer_numeric()}};
    arguments["iceServers"] = EncodableValue(std::move(servers));
    EXPECT_EQ(outcome("wanStart", std::move(arguments)), "lan_media: Unsupported relay transport");
    const std::string needle = "q3$mRt8h6!Kz2Wn";  // password()'s last 15 bytes
    EXPECT_EQ(heap_occurrences(needle), std::vector<std::string>{});
    EXPECT_TRUE(script->take_calls().empty());
}

}  // namespace
