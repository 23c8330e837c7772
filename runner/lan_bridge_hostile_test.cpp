// test-labels: e2e
// The session bridge on the real session engine, listening on 127.0.0.1 of a
// private Xvfb, driven by "status" polls as the app drives it: hostile first
// connections end the listening session without leaking anything, the next
// poll listens again, and a real viewer (zerav-probe) then completes a
// session that the host approves through the bridge. A viewer the host
// trusts gets in with no approval prompt on the screen.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QWidget>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/lan/signal_message.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/viewer/presenter_test_support.hpp"
#include "runner/approval_window.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/lan_bridge_test_support.hpp"
#include "runner/lan_engine_test_support.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using remote::engine::SessionEngine;
using remote::engine::SessionStatus;
using runner::LanBridge;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::testing::run_until;

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// One hostile connection to 127.0.0.1:port: what it sends, then the end of
// its sending side. True once the host has closed the connection (read as
// the end of the stream or a reset, after the host's offer).
bool hostile_connection_refused(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        (bytes.empty() || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) &&
        ::shutdown(fd, SHUT_WR) == 0) {
        std::vector<char> buffer(65536);
        closed = run_until([&] {
            const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        });
    }
    ::close(fd);
    return closed;
}

// A description header that announces 4 GiB of session description.
std::vector<std::uint8_t> huge_header() {
    remote::lan::SignalMessage message;
    message.kind = remote::lan::kSignalAnswer;
    message.session_description = "v=0";
    std::vector<std::uint8_t> bytes = remote::lan::encode_lan_description(message);
    bytes.resize(remote::lan::kLanDescriptionHeaderSize);
    for (std::size_t i = bytes.size() - 4; i < bytes.size(); ++i) bytes[i] = 0xFF;
    return bytes;
}

class LanBridgeHostileTest : public lan_bridge_testing::BridgeWindowTest<1280, 720> {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (folder.string() + "/config").c_str(), 1);
        open_window();
        bridge = std::make_unique<LanBridge>(
            hub.runner(), registrar, window.get(), view,
            lan_engine_testing::real_engine_platform([this](SessionEngine* made) { engine = made; }));
        bridge->set_configured(true);
        bridge->initialize(EncodableMap{{"profileDir", folder.string() + "/host"},
                                        {"bindAddress", "127.0.0.1"},
                                        {"port", static_cast<int>(port)},
                                        {"discoveryPort", static_cast<int>(discovery_port)}});
        ASSERT_TRUE(listening());
        open_channel();
    }

    SessionStatus status() const { return engine->snapshot(); }
    bool listening() {
        return run_until([&] {
            const SessionStatus s = status();
            return s.running && s.phase == "listening";
        });
    }
    // One "status" poll as the app makes it.
    EncodableMap poll() {
        std::optional<toolkit::MethodReply> reply;
        channel->invoke_method("status", {}, [&](const toolkit::MethodReply& r) { reply = r; });
        EXPECT_TRUE(run_until([&] { return reply.has_value(); }));
        if (!reply || reply->kind != toolkit::ReplyKind::success) {
            ADD_FAILURE() << "status poll failed: " << (reply ? reply->message.value_or(reply->code) : "no reply");
            return {};
        }
        return reply->value.get<EncodableMap>();
    }
    // Polls until the host is listening (a refused connection does not end
    // its session).
    bool listening_again() {
        return run_until([&] {
            const EncodableMap s = poll();
            return !s.empty() && s.at("listening") == toolkit::EncodableValue(true);
        });
    }

    // The outcome of a call on the app's end of the channel: "ok" or its error.
    std::string outcome(const std::string& method, EncodableMap arguments) {
        std::optional<toolkit::MethodReply> reply;
        channel->invoke_method(method, EncodableValue(std::move(arguments)),
                               [&](const toolkit::MethodReply& r) { reply = r; });
        EXPECT_TRUE(run_until([&] { return reply.has_value(); }));
        if (!reply) return "no reply";
        return reply->kind == toolkit::ReplyKind::success ? "ok" : reply->message.value_or(reply->code);
    }

    remote::tools::testing::TempFolder folder;
    std::uint16_t port = static_cast<std::uint16_t>(remote::tools::testing::free_port(SOCK_STREAM));
    std::uint16_t discovery_port = static_cast<std::uint16_t>(remote::tools::testing::free_port(SOCK_DGRAM));
    SessionEngine* engine = nullptr;
};

TEST_F(LanBridgeHostileTest, HostileConnectionsLeaveTheHostReachable) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<std::uint8_t> huge = huge_header();
    const std::vector<Case> cases = {
        {"garbage", std::vector<std::uint8_t>(64, 0x5A)},
        {"connect and close", {}},
        {"half a header", std::vector<std::uint8_t>(huge.begin(), huge.begin() + 78)},
        {"4 GiB declared", huge},
    };
    // The first round warms up what the process keeps for later sessions
    // (the first connection also opens the host's capture and offer).
    for (const Case& c : cases) {
        ASSERT_TRUE(hostile_connection_refused(port, c.bytes))
            << c.name << ": " << status().phase << " " << status().error;
        ASSERT_TRUE(listening_again()) << c.name << ": " << status().phase << " " << status().error;
    }
    const std::size_t descriptors = open_descriptors();
    for (int round = 0; round < 50; ++round) {
        for (const Case& c : cases) {
            ASSERT_TRUE(hostile_connection_refused(port, c.bytes)) << c.name << " in round " << round;
            ASSERT_TRUE(listening_again()) << c.name << " in round " << round;
        }
    }
    EXPECT_LE(open_descriptors(), descriptors);
    EXPECT_TRUE(status().running);  // still the session that took the first connection
    EXPECT_EQ(status().error, "");

    // A real viewer then completes a session; the host approves it as its
    // prompt would.
    const remote::tools::testing::ProbeRun identity =
        remote::tools::testing::run_probe({"identity", "--profile", folder.string() + "/viewer"});
    ASSERT_FALSE(identity.lines.empty());
    const std::string code = bridge->options_template().identity->device_code();
    auto viewer = std::async(std::launch::async, [&] {
        return remote::tools::testing::run_probe({"viewer", "--bind", "127.0.0.1", "--profile",
                                                  folder.string() + "/viewer", "--code", code, "--host", "127.0.0.1",
                                                  "--port", std::to_string(port), "--discovery-port",
                                                  std::to_string(discovery_port), "--timeout", "20"});
    });
    // The polls show the prompt; the host approves as its button would.
    EncodableMap polled;
    ASSERT_TRUE(run_until([&] {
        polled = poll();
        return !polled.empty() && polled.at("canApprove") == toolkit::EncodableValue(true);
    })) << status().phase
        << " " << status().error;
    EXPECT_NE(bridge->approval_prompt().window(), nullptr);
    // The decision adds no error.
    const std::string kept = bridge->last_error();
    bridge->decide_request(polled.at("requestId").get<std::string>(), 0, true, false, false, 0);
    EXPECT_EQ(bridge->last_error(), kept);
    ASSERT_TRUE(run_until([&] {
        poll();
        return viewer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    const remote::tools::testing::ProbeRun run = viewer.get();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(run.passed("done")) << run.output;
    // The viewer's end is followed by listening again (the polls above may
    // already have seen the end).
    EXPECT_TRUE(run_until([&] {
        const EncodableMap s = poll();
        return !s.empty() && s.at("listening") == toolkit::EncodableValue(true);
    })) << status().phase
        << " " << status().error;
}

}  // namespace

// A viewer the host has met and trusts gets in with no approval prompt ever
// on the screen, whatever its profile; any other viewer, a first-time device
// or one only met before, has its prompt at the first poll that sees its
// request.
TEST_F(LanBridgeHostileTest, ATrustedDeviceGetsInWithNoPromptAndOthersGetTheirsAtOnce) {
    ASSERT_EQ(outcome("configureProfiles",
                      EncodableMap{{"profiles", lan_bridge_testing::builtin_profiles()}, {"defaultId", "basic"}}),
              "ok");
    struct Case {
        const char* name;
        const char* trusted;  // the profile it is trusted with; nullptr: not trusted
    };
    const std::vector<Case> cases = {
        {"a first-time device", nullptr},
        {"a device met before, not trusted", nullptr},
        {"trusted, view only", "view"},
        {"trusted, with control", "full"},
    };
    const std::string code = bridge->options_template().identity->device_code();
    std::string viewer_code;  // known once the first session ran
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trusted != nullptr) {
            ASSERT_EQ(outcome("trustDevice", EncodableMap{{"code", viewer_code}, {"profile", c.trusted}}), "ok");
        }
        // The viewer stays in until both sides have been seen active (a
        // viewer that left at once could pass between two polls).
        remote::tools::testing::LiveProbe viewer({"viewer", "--bind", "127.0.0.1", "--profile",
                                                  folder.string() + "/viewer", "--code", code, "--host", "127.0.0.1",
                                                  "--port", std::to_string(port), "--discovery-port",
                                                  std::to_string(discovery_port), "--timeout", "300", "--hold"});
        // The request, as the engine has it before any poll saw it.
        ASSERT_TRUE(run_until([&] {
            const SessionStatus s = status();
            return s.can_approve || (s.phase == "active" && !s.peer_identity.empty()) || viewer.ended();
        }));
        ASSERT_FALSE(viewer.ended()) << status().phase << " " << status().error << "\n" << viewer.finish().output;
        bool prompted = false;
        bool host_active = false;
        std::string authorization;
        EncodableMap polled = poll();
        if (c.trusted == nullptr) {
            // At once, at the first poll.
            ASSERT_NE(bridge->approval_prompt().window(), nullptr);
            bridge->decide_request(polled.at("requestId").get<std::string>(), 0, true, false, false, 0);
        }
        // Until a poll has seen the host's side active and the viewer has
        // printed its own "active": the viewer's side turns active before
        // the host's (the host waits for its acknowledgement), but its status
        // shows that only after the rest of that pass of its session thread,
        // and the probe prints it at its next look; on a loaded machine the
        // host's poll can come first, and a viewer stopped then ends "before
        // it became active".
        ASSERT_TRUE(run_until([&] {
            if (c.trusted != nullptr) prompted = prompted || bridge->approval_prompt().window() != nullptr;
            if (!host_active && !polled.empty() && polled.at("phase") == EncodableValue("active")) {
                host_active = true;
                authorization = polled.at("authorization").get<std::string>();
                viewer_code = polled.at("peerIdentity").get<std::string>();
            }
            if (host_active && viewer.wait_phase("active", std::chrono::milliseconds(0))) return true;
            if (viewer.ended()) return true;
            if (!host_active) polled = poll();
            return false;
        }));
        viewer.signal(SIGTERM);  // the viewer ends the session
        const remote::tools::testing::ProbeRun run = viewer.finish();
        EXPECT_TRUE(run.passed("done")) << run.output;
        EXPECT_FALSE(prompted);
        EXPECT_EQ(authorization, c.trusted != nullptr ? "trusted_device" : "interactive");
        ASSERT_TRUE(listening_again()) << status().phase << " " << status().error;
    }
}
