// test-labels: x11
#include "runner/lan_bridge.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/engine/relay_test_support.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/wipe_test_support.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "runner/approval_window.hpp"
#include "runner/injection_test_support.hpp"
#include "runner/lan_arguments.hpp"
#include "runner/window_presentation.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"

#include "runner/lan_bridge_test_support.hpp"

namespace {

using namespace lan_bridge_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::engine::SessionOptions;
using remote::engine::SessionStatus;
using runner::LanBridge;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// ----- argument rules

TEST(LanArguments, Rules) {
    using runner::LanArguments;
    const EncodableValue value(EncodableMap{
        {"i32", 7}, {"i64", EncodableValue(std::int64_t{7})}, {"double", 1.5}, {"text", "abc"}, {"flag", true}});
    const LanArguments map(value);
    const auto text_of = [&](auto read) -> std::string {
        try {
            return "= " + read();
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    struct Case {
        const char* name;
        std::function<std::string()> read;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"int32", [&] { return std::to_string(map.int32("i32")); }, "= 7"},
        {"int64 as int", [&] { return std::to_string(map.int32("i64")); }, "bad variant access"},
        {"double as int", [&] { return std::to_string(map.int32("double")); }, "bad variant access"},
        {"missing int", [&] { return std::to_string(map.int32("percent")); }, "Missing LAN argument: percent"},
        {"optional int int64", [&] { return std::to_string(*map.optional_int32("i64")); }, "bad variant access"},
        {"int as double", [&] { return std::to_string(map.float64("i32")); }, "bad variant access"},
        {"missing text", [&] { return map.text("requestId"); }, "Missing LAN argument: requestId"},
        {"optional text absent", [&] { return map.text_or_empty("target"); }, "= "},
        {"optional text present", [&] { return map.text_or_empty("text"); }, "= abc"},
        {"optional text wrong kind", [&] { return map.text_or_empty("flag"); }, "bad variant access"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_of(c.read), c.expected) << c.name;

    const std::vector<std::pair<EncodableValue, std::string>> generations = {
        {7, "= 7"},
        {EncodableValue(std::int64_t{1} << 33), "= 8589934592"},
        {-1, "Invalid control request generation"},
        {EncodableValue(std::int64_t{-2}), "Invalid control request generation"},
        {1.0, "bad variant access"},
        {"7", "bad variant access"},
    };
    for (const auto& [generation, expected] : generations) {
        const EncodableValue arguments(EncodableMap{{"generation", generation}});
        EXPECT_EQ(text_of([&] { return std::to_string(LanArguments(arguments).generation()); }), expected) << expected;
    }
    const EncodableValue empty(EncodableMap{});
    EXPECT_EQ(text_of([&] { return std::to_string(LanArguments(empty).generation()); }),
              "Missing LAN argument: generation");
    for (const EncodableValue& arguments : {EncodableValue(), EncodableValue(EncodableList{}), EncodableValue("x")}) {
        EXPECT_EQ(text_of([&] {
                      LanArguments reader(arguments);
                      return std::string();
                  }),
                  "bad variant access");
    }
}

// ----- dispatch

TEST_F(LanBridgeTest, DispatchAndClosing) {
    EXPECT_EQ(outcome("noSuchMethod"), "not implemented");
    EXPECT_EQ(outcome("initialize", EncodableList{1}), "lan_media: bad variant access");

    int completions = 0;
    bridge->close([&] { ++completions; });
    for (const char* name : {"status", "initialize", "noSuchMethod", "viewport"})
        EXPECT_EQ(outcome(name), "closing: The LAN viewer is closing") << name;
    EXPECT_EQ(completions, 0);
    registrar.complete_unregistrations();
    registrar.complete_unregistrations();
    EXPECT_EQ(completions, 1);
}

// ----- initialize

TEST_F(LanBridgeTest, InitializeDefaultsAndPorts) {
    // Every failure below happens before the folder is touched.
    struct Case {
        const char* name;
        EncodableMap extra;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"port 0", {{"port", 0}}, "lan_media: Invalid LAN port"},
        {"port 65536", {{"port", 65536}}, "lan_media: Invalid LAN port"},
        {"port -1", {{"port", -1}}, "lan_media: Invalid LAN port"},
        {"port int64", {{"port", EncodableValue(std::int64_t{48674})}}, "lan_media: bad variant access"},
        {"discovery 0", {{"discoveryPort", 0}}, "lan_media: Invalid LAN port"},
        {"lookup int64", {{"lookupPort", EncodableValue(std::int64_t{5})}}, "lan_media: bad variant access"},
        {"bind address wrong kind", {{"bindAddress", 5}}, "lan_media: bad variant access"},
        {"profile wrong kind", {{"profileDir", true}}, "lan_media: bad variant access"},
    };
    for (const Case& c : cases) {
        EncodableMap arguments{{"profileDir", profile.string()}, {"bindAddress", "127.0.0.1"}};
        for (const auto& [key, value] : c.extra) arguments[key] = value;
        EXPECT_EQ(outcome("initialize", arguments), c.expected) << c.name;
        EXPECT_FALSE(fs::exists(profile)) << c.name;
    }

    no_default_folder = true;
    EXPECT_EQ(outcome("initialize", EncodableMap{{"bindAddress", "127.0.0.1"}}),
              "lan_media: Cannot locate the user application data folder");
    no_default_folder = false;

    // Defaults: the default folder, session port 48674, discovery 48675 and
    // lookup equal to it.
    EXPECT_EQ(outcome("initialize", EncodableMap{{"bindAddress", "127.0.0.1"}}), "ok");
    EXPECT_EQ(bridge->data_folder(), root / "default");
    EXPECT_EQ(bridge->options_template().port, 48674);
    EXPECT_EQ(bridge->options_template().discovery_port, 48675);
    EXPECT_EQ(bridge->options_template().bind_address, "127.0.0.1");
    EXPECT_TRUE(bridge->options_template().auto_confirm);
    EXPECT_EQ(bridge->options_template().metrics_path, root / "default" / "metrics");
    EXPECT_EQ(bridge->options_template().device_image_path, root / "default");
    struct stat st {};
    ASSERT_EQ(::stat((root / "default" / "metrics").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root / "default" / "profile.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A discovery port without a lookup port: lookup follows it. Another
    // profile folder is ignored on a repeated call.
    const std::uint16_t discovery = free_udp_port();
    EXPECT_EQ(outcome("initialize", EncodableMap{{"profileDir", profile.string()},
                                                 {"bindAddress", "127.0.0.1"},
                                                 {"port", 5000},
                                                 {"discoveryPort", static_cast<int>(discovery)}}),
              "ok");
    EXPECT_EQ(bridge->options_template().port, 5000);
    EXPECT_EQ(bridge->options_template().discovery_port, discovery);
    EXPECT_EQ(bridge->data_folder(), root / "default");
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(outcome("initialize",
                      EncodableMap{{"bindAddress", "127.0.0.1"}, {"discoveryPort", 6000}, {"lookupPort", 6001}}),
              "ok");
    EXPECT_EQ(bridge->options_template().discovery_port, 6001);
}

TEST_F(LanBridgeTest, ProfileLockAndStores) {
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");

    auto other_script = std::make_shared<Script>();
    QWidget other_window;
    std::unique_ptr<LanBridge> second;
    {
        LanBridgePlatform platform;
        platform.make_engine = [other_script](remote::DecodedFrameSink) {
            return std::make_unique<ScriptedEngine>(other_script);
        };
        platform.make_hotkey = [](std::function<void()>) {
            return std::make_unique<FakeHotkey>(std::make_shared<HotkeyState>());
        };
        second = std::make_unique<LanBridge>(hub.runner(), registrar, &other_window, new QWidget(&other_window),
                                             std::move(platform));
    }
    // The second bridge answers on the same channel name: this call reaches it.
    EXPECT_EQ(outcome("initialize", init_arguments()),
              "lan_media: 이 기기 프로필을 이미 다른 앱에서 사용 중이거나 열 수 없습니다.");
    EXPECT_TRUE(second->data_folder().empty());

    // Once the first bridge is gone the folder is free.
    second.reset();
    bridge.reset();
    bridge = make_bridge(script, hotkey);
    EXPECT_EQ(outcome("initialize", init_arguments()), "ok");
}

TEST_F(LanBridgeTest, CorruptIdentityFailsUntilRepaired) {
    fs::create_directories(profile);
    std::ofstream(profile / "device-key.dpapi", std::ios::binary) << "01234567890";
    EXPECT_EQ(outcome("initialize", init_arguments()), "lan_media: Unsupported or corrupt device identity file");
    EXPECT_TRUE(bridge->data_folder().empty());
    fs::remove(profile / "device-key.dpapi");
    EXPECT_EQ(outcome("initialize", init_arguments()), "ok");
    EXPECT_EQ(bridge->data_folder(), profile);
}

TEST_F(LanBridgeTest, RepeatedInitializeDuringViewerSessionIsRefused) {
    bridge->set_configured(true);
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    ASSERT_EQ(script->starts.size(), 1u);
    EXPECT_TRUE(script->starts[0].host);
    bridge->start_session(viewer_options());
    script->take_calls();
    EXPECT_EQ(outcome("initialize", init_arguments()), "lan_media: 현재 연결을 먼저 종료해 주세요.");
    EXPECT_TRUE(script->take_calls().empty());
    EXPECT_TRUE(script->status.running);
    EXPECT_EQ(script->status.role, "viewer");

    // While only listening, a repeated call restarts listening on the new port.
    bridge->stop_session();
    bridge->start_listening();
    script->take_calls();
    EncodableMap arguments = init_arguments();
    arguments["port"] = 5123;
    EXPECT_EQ(outcome("initialize", arguments), "ok");
    EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(script->starts.back().port, 5123);
}

TEST_F(LanBridgeTest, NothingListensBeforeConfigureButDiscoveryAnswers) {
    const std::uint16_t discovery = free_udp_port();
    EncodableMap arguments = init_arguments(discovery);
    arguments["port"] = 47001;
    ASSERT_EQ(outcome("initialize", arguments), "ok");
    EXPECT_TRUE(script->starts.empty());
    const std::string code = bridge->options_template().identity->device_code();
    const auto host = discover_when_answering(code, discovery);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->port, 47001);
    EXPECT_EQ(host->device_code, code);
    EXPECT_TRUE(script->starts.empty());

    bridge->set_configured(true);
    bridge->start_listening();
    ASSERT_EQ(script->starts.size(), 1u);
    const SessionOptions& listening = script->starts[0];
    EXPECT_TRUE(listening.host);
    EXPECT_FALSE(listening.discover);
    EXPECT_TRUE(listening.target_code.empty());
    EXPECT_FALSE(listening.has_saved_peer_key);
    EXPECT_EQ(listening.port, 47001);
}

TEST_F(LanBridgeTest, TakenDiscoveryPortShowsItsBindError) {
    const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    bridge->set_configured(true);
    EXPECT_EQ(outcome("initialize", init_arguments(ntohs(address.sin_port))), "ok");
    // The status shows the bind error while the host listens, and offers to
    // initialize again.
    EXPECT_TRUE(toolkit::testing::run_until(
        [&] { return poll()["error"] == EncodableValue("Bind LAN discovery failed (errno 98)"); }));
    EncodableMap status = poll();
    EXPECT_EQ(status["listening"], EncodableValue(true));
    EXPECT_EQ(status["canRetryInitialize"], EncodableValue(true));
    ::close(taken);

    // A repeated initialize on a free port makes a healthy responder.
    EXPECT_EQ(outcome("initialize", init_arguments()), "ok");
    status = poll();
    EXPECT_EQ(status["error"], EncodableValue(""));
    EXPECT_EQ(status["canRetryInitialize"], EncodableValue(false));
}

// ----- sessions and reports

TEST_F(LanBridgeTest, SessionStartNamesReportsAndWritesThePreviousOne) {
    bridge->set_configured(true);
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    ASSERT_EQ(script->starts.size(), 1u);
    const fs::path host_path = profile / "metrics" / "1765000000123456-host.json";
    EXPECT_EQ(script->starts[0].metrics_path, host_path);
    EXPECT_EQ(bridge->session_metrics_path(), host_path);
    EXPECT_EQ(window->windowTitle().toStdString(), "ZERAV");

    // Twenty frames, taken 1..20 ms after they became ready.
    remote::media::GpuDevice device;
    const std::int64_t id = bridge->presenter().texture_id();
    for (int ms = 1; ms <= 20; ++ms) {
        script->sink(remote::viewer::testing::solid_frame(device, 4, 2, {1, 2, 3, 255}),
                     clock->steady_now() - std::chrono::milliseconds(ms));
        toolkit::PixelBuffer copy;
        ASSERT_NE(registrar.take(id, copy), nullptr);
        remote::viewer::testing::ManualRegistrar::release(copy);
    }
    SessionStatus status = script->status;
    status.phase = "failed";
    status.error = "Peer \"went\" away";
    script->set(status);

    now += 2500us;
    bridge->start_session(viewer_options());
    const std::string expected =
        "{\n"
        "  \"schema_version\": 1,\n"
        "  \"role\": \"host\",\n"
        "  \"phase\": \"closed\",\n"
        "  \"published_textures\": 20,\n"
        "  \"consumed_distinct_textures\": 20,\n"
        "  \"interpolated_presentations\": 0,\n"
        "  \"ignored_tagged_input_messages\": 0,\n"
        "  \"receiver_decode_to_ui_callback_p95_ms\": 19,\n"
        "  \"presentation_backend\": \"retained_rgba_upload\",\n"
        "  \"measurement_scope\": \"Receiver local clock before decode to UI pixel upload callback; not network or "
        "physical display latency\",\n"
        "  \"desktop_pixels_saved\": false,\n"
        "  \"error\": \"Peer \\\"went\\\" away\"\n"
        "}\n";
    fs::path report = host_path;
    report += ".presentation.json";
    EXPECT_EQ(read_text(report), expected);
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const fs::path viewer_path = profile / "metrics" / "1765000000125956-viewer.json";
    ASSERT_EQ(script->starts.size(), 2u);
    EXPECT_EQ(script->starts[1].metrics_path, viewer_path);
    EXPECT_EQ(bridge->session_metrics_path(), viewer_path);
    EXPECT_EQ(window->windowTitle().toStdString(), "ZERAV · 원격 화면");
    // The presenter started afresh.
    EXPECT_EQ(bridge->presenter().stats().published, 0u);
}

TEST_F(LanBridgeTest, UnwritableReportRefusesTheStartUntilItCanBeWritten) {
    bridge->set_configured(true);
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    const fs::path first = bridge->session_metrics_path();
    fs::path report = first;
    report += ".presentation.json";
    fs::create_directory(report);
    script->take_calls();

    try {
        bridge->start_session(viewer_options());
        FAIL() << "start not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LAN presentation metrics report write failed");
    }
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"stop"});
    EXPECT_EQ(bridge->session_metrics_path(), first);
    EXPECT_EQ(window->windowTitle().toStdString(), "ZERAV");

    // stop_session still leaves fullscreen before it reports the failure.
    window->show();
    bridge->presentation().set_fullscreen(true);
    ASSERT_TRUE(bridge->presentation().is_fullscreen());
    try {
        bridge->stop_session();
        FAIL() << "stop did not report";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LAN presentation metrics report write failed");
    }
    EXPECT_FALSE(bridge->presentation().is_fullscreen());

    fs::remove(report);
    now += 1s;
    bridge->start_session(viewer_options());
    EXPECT_TRUE(fs::is_regular_file(report));
    EXPECT_NE(bridge->session_metrics_path(), first);
}

// A start refused before the engine took its options (here the previous
// session's report cannot be written) wipes the relay passwords in them.
TEST_F(LanBridgeTest, ARefusedStartWipesTheRelayPasswords) {
    bridge->set_configured(true);
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    fs::path report = bridge->session_metrics_path();
    report += ".presentation.json";
    fs::create_directory(report);
    script->take_calls();

    SessionOptions options = viewer_options();
    const auto passwords = remote::engine::relay_testing::add_heap_relays(options);

    const remote::identity::testing::WipeRecorder wipes;
    EXPECT_THROW(bridge->start_session(std::move(options)), std::runtime_error);
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"stop"});  // the engine never had them
    for (const auto& p : passwords) EXPECT_TRUE(wipes.saw_zeroed(p.data, p.capacity));
}

TEST_F(LanBridgeTest, TheReportIsReplacedWholeNeverRewrittenInPlace) {
    bridge->set_configured(true);
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    fs::path report = bridge->session_metrics_path();
    report += ".presentation.json";
    auto write_with_error = [&](const char* error) {
        SessionStatus status = script->status;
        status.error = error;
        script->set(status);
        bridge->stop_session();
        return read_text(report);
    };
    const std::string first = write_with_error("first");
    ASSERT_NE(first.find("\"error\": \"first\""), std::string::npos) << first;

    // A reader that opened the report goes on reading the whole report it
    // opened while the next one is written.
    std::ifstream reader(report, std::ios::binary);
    const std::string second = write_with_error("second");
    EXPECT_NE(second.find("\"error\": \"second\""), std::string::npos) << second;
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()), first);

    // A link in the report's place is replaced; the file it named is not written.
    const fs::path elsewhere = profile / "elsewhere.txt";
    std::ofstream(elsewhere) << "untouched";
    fs::remove(report);
    fs::create_symlink(elsewhere, report);
    EXPECT_NE(write_with_error("third").find("\"error\": \"third\""), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(report)));
    EXPECT_EQ(read_text(elsewhere), "untouched");
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator(report.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

TEST_F(LanBridgeTest, CloseStopsBeforeTheReportAndFreesTheFolder) {
    bridge->set_configured(true);
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    fs::path report = bridge->session_metrics_path();
    report += ".presentation.json";
    hotkey->available = true;
    ASSERT_TRUE(bridge->register_hotkey());
    script->take_calls();

    int completions = 0;
    bridge->close([&] { ++completions; });
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"stop"});
    EXPECT_EQ(hotkey->unregistrations, 1);
    // The report shows the stopped session.
    EXPECT_NE(read_text(report).find("\"phase\": \"closed\""), std::string::npos);
    registrar.complete_unregistrations();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(outcome("status"), "closing: The LAN viewer is closing");

    bridge.reset();
    bridge = make_bridge(script, hotkey);
    EXPECT_EQ(outcome("initialize", init_arguments()), "ok");
}

// ----- approval decisions and the connected bar

TEST_F(LanBridgeTest, ApprovalDecisions) {
    const std::string id(64, 'A');
    SessionStatus connection;
    connection.role = "host";
    connection.phase = "awaiting_consent";
    connection.running = true;
    connection.request_id = id;
    connection.can_approve = true;
    SessionStatus control = connection;
    control.phase = "active";
    control.can_approve = false;
    control.can_grant_control = true;
    control.control_generation = 7;

    // How the hotkey stands: registration not tried, registered, refused.
    enum class Hotkey { untried, registered, refused };
    struct Case {
        const char* name;
        SessionStatus status;
        Hotkey hotkey;
        std::string request_id;
        std::uint64_t generation;
        bool accept, allow_control;
        std::vector<std::string> calls;
        std::string last_error;
    };
    SessionStatus viewer = connection;
    viewer.role = "viewer";
    const std::string failed = "비상 중단 단축키를 등록하지 못해 자동 제어 접속을 허용하지 않았습니다.";
    using enum Hotkey;
    const std::vector<Case> cases = {
        {"other request id", connection, registered, std::string(64, 'B'), 0, true, true, {}, ""},
        {"viewer role", viewer, registered, id, 0, true, true, {}, ""},
        {"connection accepted", connection, registered, id, 0, true, true, {"accept " + id + " 11 35"}, ""},
        {"connection without control needs no hotkey",
         connection,
         untried,
         id,
         0,
         true,
         false,
         {"accept " + id + " 00 35"},
         ""},
        {"connection with control, hotkey never tried", connection, untried, id, 0, true, true, {}, failed},
        {"connection with control, hotkey refused", connection, refused, id, 0, true, true, {}, failed},
        {"connection refused", connection, untried, id, 0, false, true, {"respond 2 0"}, ""},
        {"control granted", control, registered, id, 7, true, true, {"respond 4 7"}, ""},
        {"control denied without hotkey", control, untried, id, 7, false, true, {"respond 5 7"}, ""},
        {"control accepted, hotkey never tried", control, untried, id, 7, true, true, {}, failed},
        {"control accepted, hotkey refused", control, refused, id, 7, true, true, {}, failed},
        {"control of another generation", control, registered, id, 8, true, true, {}, ""},
        {"control answer to a connection request", connection, registered, id, 7, true, true, {}, ""},
        {"connection answer to a control request", control, registered, id, 0, true, true, {}, ""},
    };
    for (const Case& c : cases) {
        bridge = nullptr;
        script = std::make_shared<Script>();
        hotkey = std::make_shared<HotkeyState>();
        bridge = make_bridge(script, hotkey);
        script->set(c.status);
        hotkey->available = c.hotkey == registered;
        if (c.hotkey != untried) {
            EXPECT_EQ(bridge->register_hotkey(), c.hotkey == registered) << c.name;
        }
        bridge->decide_request(c.request_id, c.generation, c.accept, c.allow_control, c.allow_control, 0x23);
        EXPECT_EQ(script->take_calls(), c.calls) << c.name;
        EXPECT_EQ(bridge->last_error(), c.last_error) << c.name;
    }

    // An engine failure lands in last_error, never in the window.
    script->set(control);
    script->respond_error = "No active connection request";
    bridge->register_hotkey();
    bridge->decide_request(id, 7, false, false, false, 0);
    EXPECT_EQ(bridge->last_error(), "No active connection request");
}

// Closing the window leaves a session going from its first step to its
// end; an idle or listening bridge, or one whose session ended, has none.
TEST_F(LanBridgeTest, ASessionRunsFromItsFirstStepToItsEnd) {
    const std::pair<const char*, bool> cases[] = {
        {"idle", false},        {"listening", false}, {"signaling", true}, {"discovering", true},
        {"connecting", true},   {"verifying", true},  {"active", true},    {"awaiting_consent", true},
        {"awaiting_ack", true}, {"closed", false},    {"failed", false},
    };
    for (const auto& [phase, running] : cases) {
        SessionStatus status;
        status.phase = phase;
        script->set(status);
        EXPECT_EQ(bridge->session_running(), running) << phase;
    }
}

TEST_F(LanBridgeTest, ConnectedBarActionsAndHotkey) {
    const std::string id(64, 'C');
    SessionStatus active;
    active.role = "host";
    active.phase = "active";
    active.running = true;
    active.request_id = id;
    active.control_granted = true;
    active.control_generation = 3;
    SessionStatus verifying = active;
    verifying.phase = "verifying";
    SessionStatus viewer = active;
    viewer.role = "viewer";
    SessionStatus not_granted = active;
    not_granted.control_granted = false;

    struct Case {
        const char* name;
        SessionStatus status;
        std::string request_id;
        std::uint64_t generation;
        bool end;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"revoke", active, id, 3, false, {"respond 6 3"}},
        {"revoke of another generation", active, id, 4, false, {}},
        {"revoke without control", not_granted, id, 3, false, {}},
        {"other request", active, std::string(64, 'D'), 3, true, {}},
        {"not active", verifying, id, 3, true, {}},
        {"viewer", viewer, id, 3, true, {}},
        {"end", active, id, 0, true, {"stop"}},
    };
    for (const Case& c : cases) {
        script->set(c.status);
        bridge->connected_bar_action(c.request_id, c.generation, c.end);
        EXPECT_EQ(script->take_calls(), c.calls) << c.name;
    }

    // The emergency-stop hotkey revokes while a session runs and only then.
    script->set(active);
    hotkey->pressed();
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"respond 6 0"});
    script->set(SessionStatus{});
    hotkey->pressed();
    EXPECT_TRUE(script->take_calls().empty());
    script->set(active);
    script->respond_error = "No active connection request";
    hotkey->pressed();
    EXPECT_EQ(bridge->hotkey_error(), "No active connection request");
}

// Takes mouse presses without taking the focus: a click on it marks that
// the input sent before it has been handled.
class PressProbe : public QWidget {
public:
    PressProbe() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// The bridge's own windows know this process's injected input with no help
// from the program: an XTEST click on the bar's "연결 종료" ends the session
// when a person makes it and does nothing while an injector is armed.
TEST_F(LanBridgeTest, TheConnectedBarTellsInjectedClicksWithoutHelp) {
    PressProbe probe;
    probe.setGeometry(20, 700, 40, 40);
    probe.show();
    ASSERT_TRUE(toolkit::testing::run_until(
        [&] { return probe.windowHandle() != nullptr && probe.windowHandle()->isExposed(); }));
    auto click = [&](QWidget* w) {
        ASSERT_NE(w, nullptr);
        const QPoint at = w->mapToGlobal(w->rect().center());
        ASSERT_EQ(runner::testing::xdotool(xserver->display(), {"mousemove", "--sync", std::to_string(at.x()),
                                                                std::to_string(at.y()), "click", "1"}),
                  0);
    };
    struct Case {
        const char* name;
        bool injected;
        std::vector<std::string> calls;
    };
    // A person's click first: XTEST input stays ours for a moment after an
    // injector disarms.
    const Case cases[] = {
        {"a person's click", false, {"stop"}},
        {"an injected click", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStatus active;
        active.role = "host";
        active.phase = "active";
        active.running = true;
        active.request_id = std::string(64, c.injected ? 'I' : 'P');
        active.peer_code = "123456789";
        active.control_granted = true;
        active.control_generation = 3;
        script->set(active);
        poll();
        QWidget* bar = bridge->connected_bar().window();
        ASSERT_NE(bar, nullptr);
        ASSERT_TRUE(toolkit::testing::run_until([&] { return bar->windowHandle()->isExposed(); }));
        script->take_calls();
        {
            const auto injector = c.injected ? runner::testing::armed_injector() : nullptr;
            click(bar->findChild<QWidget*>(QStringLiteral("approve")));
            const int before = probe.presses;
            click(&probe);
            ASSERT_TRUE(toolkit::testing::run_until([&] { return probe.presses > before; }));
        }
        toolkit::testing::drain_events();
        EXPECT_EQ(script->take_calls(), c.calls);
        bridge->connected_bar().dismiss();
    }
}

TEST_F(LanBridgeTest, GrantCheckAndInputSink) {
    SessionStatus status;
    status.role = "viewer";
    status.running = true;
    status.control_granted = true;
    status.control_generation = 9;
    script->set(status);
    EXPECT_TRUE(bridge->input_granted(9));
    EXPECT_FALSE(bridge->input_granted(8));
    status.role = "host";
    script->set(status);
    EXPECT_FALSE(bridge->input_granted(9));
    status.role = "viewer";
    status.control_granted = false;
    script->set(status);
    EXPECT_FALSE(bridge->input_granted(9));

    bridge->forward_input(9, RcInputEvent{});
    EXPECT_EQ(script->take_calls(), std::vector<std::string>{"submit_input 9 0 0"});
}

}  // namespace
