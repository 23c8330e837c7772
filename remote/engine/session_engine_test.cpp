// test-labels: unit
#include "remote/engine/session_engine.hpp"

#include "remote/engine/session_engine_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "remote/engine/relay_test_support.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/secret_bytes.hpp"
#include "remote/identity/wipe_test_support.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/peer/webrtc_transport.hpp"
#include "testing/temp_folder.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One socket descriptor, closed on destruction.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP listener on 127.0.0.1 with a port the kernel picked.
Fd listener_on_loopback(std::uint16_t& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A port that was free a moment ago.
std::uint16_t free_port() {
    std::uint16_t port = 0;
    listener_on_loopback(port);
    return port;
}

// A listener with room for one queued connection: once one is queued, a
// further connection stays in SYN_SENT (the kernel drops its SYNs).
Fd small_listener_on_loopback(std::uint16_t& port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(s.fd, 0), 0);  // room for one connection
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// Whether a socket of this network namespace is connecting (SYN_SENT) to port
// `port` of 127.0.0.1.
bool connecting_to(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == wanted && state == "02") return true;
    }
    return false;
}

Fd connect_to(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = loopback(port);
    EXPECT_EQ(::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return s;
}

// The text of what `call` throws, prefixed by its kind.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return std::string("argument: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

std::string arg(std::string_view text) { return "argument: " + std::string(text); }
std::string logic(std::string_view text) { return "logic: " + std::string(text); }

class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "metrics");
        identity = std::make_shared<remote::identity::DeviceIdentity>(root / "profile",
                                                                      remote::identity::UserProtection(root / "keys"));
    }
    void TearDown() override { engine.reset(); }

    static std::shared_ptr<remote::peer::WebrtcTransport> real_transport(remote::peer::WebrtcConfig config) {
        return remote::peer::make_webrtc_transport(std::move(config));
    }

    SessionEngine& make_engine(SessionPlatform platform = {}) {
        // The GStreamer transport, called through a function of the test's:
        // the engine then loads no WebRTC plug-ins ahead, which none of these
        // sessions gets to, and GLib's quark table stays in its first block
        // (it drops that block on purpose when it grows, a leak to the leak
        // checker of the sanitized build).
        platform.peer.make_transport = real_transport;
        auto user = std::move(platform.session_began);
        platform.session_began = [this, user](const SessionOptions& options, const remote::peer::PeerCallbacks& cb) {
            {
                std::lock_guard lock(began_mutex);
                began_options = options;
                began_callbacks = cb;
                ++sessions_began;
            }
            began_changed.notify_all();
            if (user) user(options, cb);
        };
        engine = std::make_unique<SessionEngine>([](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {},
                                                 1, std::move(platform));
        return *engine;
    }

    SessionOptions host_options(std::uint16_t port) {
        SessionOptions o;
        o.port = port;
        o.identity = identity;
        o.metrics_path = root / "metrics" / "1-host.json";
        return o;
    }
    SessionOptions viewer_options(std::string code) {
        SessionOptions o;
        o.host = false;
        o.port = 48652;
        o.identity = identity;
        o.target_code = std::move(code);
        return o;
    }

    // Polls the engine's status until `done` holds (at most 20 s).
    SessionStatus wait_status(const std::function<bool(const SessionStatus&)>& done) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            SessionStatus s = engine->snapshot();
            if (done(s) || std::chrono::steady_clock::now() > limit) return s;
            std::this_thread::sleep_for(1ms);
        }
    }
    SessionStatus wait_phase(std::string_view phase) {
        return wait_status([&](const SessionStatus& s) { return s.phase == phase; });
    }
    SessionStatus wait_ended() {
        return wait_status([](const SessionStatus& s) { return !s.running; });
    }
    remote::peer::PeerCallbacks session_callbacks() {
        std::unique_lock lock(began_mutex);
        began_changed.wait_for(lock, 20s, [&] { return sessions_began > 0; });
        return began_callbacks;
    }
    SessionOptions session_options(int nth) {
        std::unique_lock lock(began_mutex);
        began_changed.wait_for(lock, 20s, [&] { return sessions_began >= nth; });
        return began_options;
    }
    std::string report() {
        std::ifstream in(root / "metrics" / "1-host.json", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    test_support::TempFolder temp_{"engine-test"};
    std::filesystem::path root = temp_.path();
    std::shared_ptr<remote::identity::DeviceIdentity> identity;
    std::unique_ptr<SessionEngine> engine;
    std::mutex began_mutex;
    std::condition_variable began_changed;
    int sessions_began = 0;
    SessionOptions began_options;
    remote::peer::PeerCallbacks began_callbacks;
};

TEST_F(EngineTest, StartRefusesBadOptionsBeforeAnythingIsMade) {
    auto& e = make_engine();
    struct Case {
        const char* name;
        std::function<void(SessionOptions&)> change;
        std::string text;
    } cases[] = {
        {"port 0", [](SessionOptions& o) { o.port = 0; }, arg(kInvalidSessionOptionsText)},
        {"width 1000", [](SessionOptions& o) { o.width = 1000; }, arg(kInvalidSessionOptionsText)},
        {"fps 25", [](SessionOptions& o) { o.fps = 25; }, arg(kInvalidSessionOptionsText)},
        {"no identity", [](SessionOptions& o) { o.identity.reset(); }, arg(kIdentityRequiredText)},
        {"public bind", [](SessionOptions& o) { o.bind_address = "8.8.8.8"; }, arg(kNotPrivateAddressText)},
        {"named bind", [](SessionOptions& o) { o.bind_address = "localhost"; }, arg(kNotNumericAddressText)},
        {"public peer",
         [](SessionOptions& o) {
             o.host = false;
             o.peer_address = "1.1.1.1";
             o.target_code = "123456789";
         },
         arg(kNotPrivateAddressText)},
        {"bad code",
         [](SessionOptions& o) {
             o.host = false;
             o.target_code = "12345";
         },
         arg(remote::identity::kBadCodeCharactersText)},
    };
    for (const auto& c : cases) {
        SessionOptions o = host_options(free_port());
        c.change(o);
        EXPECT_EQ(failure([&] { e.start(o); }), c.text) << c.name;
        const SessionStatus s = e.snapshot();
        EXPECT_EQ(s.phase, "idle") << c.name;
        EXPECT_FALSE(s.running) << c.name;
    }
    EXPECT_EQ(sessions_began, 0);
}

TEST_F(EngineTest, ViewerCodesAreNormalised) {
    auto& e = make_engine();
    std::string code = identity->device_code();
    std::string typed;
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i > 0 && i % 4 == 0) typed += '-';
        typed += static_cast<char>(std::tolower(static_cast<unsigned char>(code[i])));
    }
    struct Case {
        std::string typed, expected;
    } cases[] = {{"123 456 789", "123456789"}, {typed, code}};
    // A host address that accepts the connection and never says anything.
    std::uint16_t port = 0;
    Fd silent = listener_on_loopback(port);
    int nth = 0;
    for (const auto& c : cases) {
        SessionOptions o = viewer_options(c.typed);
        o.port = port;
        e.start(o);
        EXPECT_EQ(session_options(++nth).target_code, c.expected) << c.typed;
        EXPECT_EQ(e.snapshot().role, "viewer");
        e.stop();
        EXPECT_EQ(e.snapshot().phase, "closed");
    }
}

TEST_F(EngineTest, AStopDuringABlockingStepEndsClosedWithoutError) {
    auto& e = make_engine();
    std::uint16_t silent_port = 0;
    Fd silent = listener_on_loopback(silent_port);  // accepts, never says anything
    std::uint16_t full_port = 0;
    Fd full = small_listener_on_loopback(full_port);
    Fd queued = connect_to(full_port);  // now the next connect never completes
    struct Case {
        const char* name;
        std::function<SessionOptions()> options;
        std::string_view phase;                               // the phase the step runs in
        std::function<bool()> in_step = [] { return true; };  // whether the step is under way
    } cases[] = {
        {"accept", [&] { return host_options(free_port()); }, "listening"},
        {"discovery",
         [&] {
             SessionOptions o = viewer_options("123456789");
             o.discover = true;
             o.lan_interface = {"127.0.0.1", "127.0.0.1"};
             o.discovery_port = free_port();
             return o;
         },
         "discovering"},
        {"description wait",
         [&] {
             SessionOptions o = viewer_options("123456789");
             o.port = silent_port;
             return o;
         },
         "signaling"},
        {"connect",
         [&] {
             SessionOptions o = viewer_options("123456789");
             o.port = full_port;
             return o;
         },
         "signaling", [&] { return connecting_to(full_port); }},
    };
    for (const auto& c : cases) {
        // Waits for the step itself. A step that ended first by its own
        // deadline (20 s for the connect; a loaded machine did not run this
        // thread to see it under way) is started again, twice at most.
        bool in_step = false;
        for (int attempt = 0; attempt < 3 && !in_step; ++attempt) {
            if (attempt > 0) e.stop();
            e.start(c.options());
            EXPECT_EQ(wait_phase(c.phase).phase, c.phase) << c.name;
            while (!(in_step = c.in_step()) && e.snapshot().phase == c.phase) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(in_step) << c.name << ": " << e.snapshot().error;
        e.stop();
        const SessionStatus s = e.snapshot();
        EXPECT_EQ(s.phase, "closed") << c.name;
        EXPECT_EQ(s.error, "") << c.name;
        EXPECT_EQ(s.detail, kEndedDetail) << c.name;
    }
}

TEST_F(EngineTest, OperationsWithoutASession) {
    auto& e = make_engine();
    const remote::lan::UserRequest program{1, "/usr/bin/true", ""};
    const RcInputEvent lock_keys{remote::kInputSystemKeys, 2, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string text;
    } cases[] = {
        {"respond reject", [&] { e.respond(kCommandRejectViewing, 0); }, logic(kNoConnectionRequestText)},
        {"respond revoke", [&] { e.respond(kCommandRevokeInput, 0); }, logic(kNoConnectionRequestText)},
        {"accept 0x04 with control", [&] { e.accept_permissions("", true, false, 0x04); },
         arg(kInvalidPermissionMaskText)},
        {"accept 0x04 without control", [&] { e.accept_permissions("", false, true, 0x04); },
         arg(kInvalidPermissionMaskText)},
        {"accept 0x21", [&] { e.accept_permissions("", false, true, 0x21); }, ""},
        {"volume 101", [&] { e.set_audio_volume("", 101); }, arg(kAudioVolumeRangeText)},
        {"volume 50", [&] { e.set_audio_volume("", 50); }, logic(kAudioVolumeRefusedText)},
        {"endpoint with NUL", [&] { e.set_audio_endpoints(std::string("a\0b", 3), ""); },
         arg("Invalid audio endpoint identifier")},
        {"endpoint too long", [&] { e.set_audio_endpoints("", std::string(1025, 'a')); },
         arg("Invalid audio endpoint identifier")},
        {"endpoint not UTF-8", [&] { e.set_audio_endpoints("", "\xC3("); }, arg("Invalid audio endpoint UTF-8")},
        {"endpoints", [&] { e.set_audio_endpoints("sink.monitor", ""); }, ""},
        {"audio on", [&] { e.set_audio_enabled(true); }, ""},
        {"clipboard preferences", [&] { e.set_clipboard_preferences(true, false); }, ""},
        {"adaptive", [&] { e.set_adaptive_quality(true); }, ""},
        {"hotkey", [&] { e.report_hotkey("", true); }, ""},
        {"system keys", [&] { e.submit_input(0, lock_keys); }, ""},
        {"resume", [&] { e.resume_host_feature("", 0); }, ""},
        {"pause clipboard", [&] { e.pause_clipboard(); }, ""},
        {"password empty", [&] { e.authenticate_password("", ""); }, arg(kPasswordLengthText)},
        {"password 257", [&] { e.authenticate_password("", std::string(257, 'p')); }, arg(kPasswordLengthText)},
        {"password", [&] { e.authenticate_password("", "secret"); }, logic(kPasswordRefusedText)},
        {"quality choice", [&] { e.request_quality("", 700, 30, 0); }, arg(kQualityChoiceText)},
        {"quality", [&] { e.request_quality("", 720, 30, 0); }, logic(kQualityRefusedText)},
        {"text empty", [&] { e.submit_text(0, ""); }, arg(kTextLengthText)},
        {"text", [&] { e.submit_text(0, "hello"); }, logic(kTextRefusedText)},
        {"user request", [&] { e.submit_user_request(0, program); }, logic(kUserRequestRefusedText)},
        {"bad user request",
         [&] {
             e.submit_user_request(0, {1, "relative", ""});
         },
         arg("Use an absolute executable path on the remote PC")},
        {"admin input", [&] { e.arm_admin_input({}); }, logic(kAdminInputRefusedText)},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.text) << c.name;
    const SessionStatus s = e.snapshot();
    EXPECT_EQ(s.phase, "idle");
    EXPECT_FALSE(s.session_window_allowed);
    EXPECT_FALSE(s.elevated_windows_allowed);
}

TEST_F(EngineTest, HostListensAndAStopEndsItClosed) {
    auto& e = make_engine();
    e.start(host_options(free_port()));
    const SessionStatus listening = wait_phase("listening");
    EXPECT_EQ(listening.phase, "listening");
    EXPECT_EQ(listening.detail, kListeningDetail);
    EXPECT_TRUE(listening.running);
    EXPECT_EQ(listening.role, "host");

    e.stop();
    const SessionStatus s = e.snapshot();
    EXPECT_EQ(s.phase, "closed");
    EXPECT_EQ(s.error, "");
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.control_phase, "off");
    EXPECT_FALSE(s.control_granted || s.can_confirm || s.can_approve || s.audio_granted || s.clipboard_granted);
    EXPECT_EQ(s.detail, kEndedDetail);
    EXPECT_NE(report().find("\"phase\": \"closed\",\r\n"), std::string::npos);
    EXPECT_NE(report().find("\"error\": \"\"\r\n}"), std::string::npos);
}

TEST_F(EngineTest, AViewerConnectingMovesTheHostToSignaling) {
    // No display to capture: the host goes on from "signaling" and fails
    // there, which keeps what the accepted connection changed.
    SessionPlatform platform;
    platform.x_display = "unix:/nonexistent/x11";
    auto& e = make_engine(std::move(platform));
    const std::uint16_t port = free_port();
    e.start(host_options(port));
    wait_phase("listening");
    Fd viewer = connect_to(port);
    const SessionStatus s = wait_ended();
    EXPECT_TRUE(s.peer_connected);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.failure_phase, "signaling");
    EXPECT_EQ(s.error, "Cannot enumerate attached displays (maximum 16)");
}

TEST_F(EngineTest, AStopDoesNotWaitForThePlugInsStillLoading) {
    // The listening host that this device's own connection replaces ends at
    // once while the plug-ins it began to load are still on their way; they
    // are loaded once, and the engine's end waits for them.
    std::mutex m;
    std::condition_variable changed;
    int loads = 0;
    bool stopped = false, stop_seen = false, loaded = false;
    SessionPlatform platform;
    platform.load_transport_elements = [&] {
        std::unique_lock lock(m);
        ++loads;
        changed.notify_all();
        // Bounded only for the failure: a stop that waits for this load
        // returns when it gives up, too late to be seen here.
        stop_seen = changed.wait_for(lock, 60s, [&] { return stopped; });
        loaded = true;
    };
    auto& e = make_engine(std::move(platform));
    e.start(host_options(free_port()));
    wait_phase("listening");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return loads == 1; }));
    }
    e.stop();
    {
        std::lock_guard lock(m);
        stopped = true;
    }
    changed.notify_all();
    EXPECT_EQ(e.snapshot().phase, "closed");
    e.start(host_options(free_port()));
    wait_phase("listening");
    engine.reset();
    std::lock_guard lock(m);
    EXPECT_TRUE(stop_seen);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(loads, 1);
}

TEST_F(EngineTest, StartWhileRunningLeavesTheSessionAlone) {
    SessionPlatform platform;
    platform.x_display = "unix:/nonexistent/x11";
    auto& e = make_engine(std::move(platform));
    const std::uint16_t port = free_port();
    e.start(host_options(port));
    wait_phase("listening");
    EXPECT_EQ(failure([&] { e.start(host_options(free_port())); }), logic(kSessionRunningText));
    // The first session still listens on its port.
    Fd viewer = connect_to(port);
    EXPECT_TRUE(wait_status([](const SessionStatus& s) { return s.peer_connected; }).peer_connected);
}

TEST_F(EngineTest, AnOccupiedPortFailsTheSessionAndANewStartWorks) {
    auto& e = make_engine();
    std::uint16_t port = 0;
    Fd other = listener_on_loopback(port);
    e.start(host_options(port));
    const SessionStatus s = wait_ended();
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.failure_phase, "signaling");
    EXPECT_EQ(s.error.rfind("Bind LAN signaling failed (errno ", 0), 0u) << s.error;
    EXPECT_EQ(s.detail, s.error);
    EXPECT_NE(report().find("\"error\": \"" + s.error + "\""), std::string::npos);

    // The ended session's thread is joined by the next start.
    e.start(host_options(free_port()));
    EXPECT_EQ(wait_phase("listening").phase, "listening");
}

TEST_F(EngineTest, AnUnwritableMetricsFolderFailsTheEnd) {
    auto& e = make_engine();
    std::ofstream(root / "not-a-folder") << "x";
    SessionOptions o = host_options(free_port());
    o.metrics_path = root / "not-a-folder" / "1-host.json";
    e.start(o);
    wait_phase("listening");
    e.stop();
    const SessionStatus s = e.snapshot();
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.error, "Cannot create LAN session metrics report");
    EXPECT_FALSE(s.running);
}

TEST_F(EngineTest, AThreadThatCannotStartEndsTheSessionFailed) {
    SessionPlatform platform;
    auto refuse_once = std::make_shared<bool>(true);
    platform.start_thread = [refuse_once](std::function<void(std::stop_token)> body) {
        if (*refuse_once) {
            *refuse_once = false;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "Cannot start session thread");
        }
        return std::jthread(std::move(body));
    };
    auto& e = make_engine(std::move(platform));
    const std::string text = failure([&] { e.start(host_options(free_port())); });
    EXPECT_EQ(text.rfind("other: Cannot start session thread", 0), 0u) << text;
    const SessionStatus s = e.snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ("other: " + s.error, text);

    e.start(host_options(free_port()));
    EXPECT_EQ(wait_phase("listening").phase, "listening");
}

TEST_F(EngineTest, RelayPasswordsAreWipedWhenStartRefusesOrFails) {
    SessionPlatform platform;
    platform.x_display = "unix:/nonexistent/x11";
    auto refuse_thread = std::make_shared<std::atomic<bool>>(false);
    platform.start_thread = [refuse_thread](std::function<void(std::stop_token)> body) {
        if (refuse_thread->load()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "Cannot start session thread");
        }
        return std::jthread(std::move(body));
    };
    auto& e = make_engine(std::move(platform));
    const remote::identity::testing::WipeRecorder wipes;
    struct Case {
        const char* name;
        std::function<void(SessionOptions&)> change;
    } cases[] = {
        {"port 0", [](SessionOptions& o) { o.port = 0; }},
        {"no identity", [](SessionOptions& o) { o.identity.reset(); }},
        {"public bind", [](SessionOptions& o) { o.bind_address = "8.8.8.8"; }},
        {"public peer",
         [](SessionOptions& o) {
             o.host = false;
             o.peer_address = "1.1.1.1";
             o.target_code = "123456789";
         }},
        {"bad code",
         [](SessionOptions& o) {
             o.host = false;
             o.target_code = "12345";
         }},
        {"no thread", [&](SessionOptions&) { *refuse_thread = true; }},
        {"session running",
         [&](SessionOptions&) {
             *refuse_thread = false;
             e.start(host_options(free_port()));
         }},
    };
    for (const auto& c : cases) {
        SessionOptions o = host_options(free_port());
        const std::vector<relay_testing::PasswordBytes> passwords = relay_testing::add_heap_relays(o);
        c.change(o);
        EXPECT_THROW(e.start(std::move(o)), std::exception) << c.name;
        for (const relay_testing::PasswordBytes& p : passwords)
            EXPECT_TRUE(wipes.saw_zeroed(p.data, p.capacity)) << c.name;
    }
}

// An SPS with this profile, constraint flags and level, then a PPS.
std::vector<std::uint8_t> sequence_header(std::uint8_t profile, std::uint8_t constraints, std::uint8_t level) {
    return {0, 0, 0, 1, 0x67, profile, constraints, level, 0xAC, 0x2B, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
}

TEST(EncoderSequenceHeader, OnlyConstrainedBaselineUpToLevel52) {
    struct Case {
        std::vector<std::uint8_t> header;
        std::string text;  // empty: accepted
    } cases[] = {
        {sequence_header(0x42, 0xC0, 0x1F), ""},
        {sequence_header(0x42, 0x40, 0x34), ""},
        {sequence_header(0x42, 0x00, 0x1F), std::string(kNotBaselineText)},
        {sequence_header(0x42, 0xE0, 0x1F), std::string(kNotBaselineText)},
        {sequence_header(0x4D, 0x40, 0x1F), std::string(kNotBaselineText)},
        {sequence_header(0x42, 0xC0, 0x35), std::string(kLevelTooHighText)},
        {{0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80}, std::string(kNoSpsText)},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            check_encoder_sequence_header(c.header);
        } catch (const std::runtime_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.text) << std::hex << int(c.header[5]) << " " << int(c.header[6]) << " " << int(c.header[7]);
    }
}

}  // namespace
