// test-labels: e2e
// Two zerav-probe processes run one LAN session on 127.0.0.1: discovery,
// signaling, device proofs, WebRTC with the actual certificate checked, the
// session cores' confirmation and a clean stop. Every run ends by an event
// (the session's end, the viewer's refusal); the probes' time limit is only a
// safety net against a hang.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tools/session_probe_test_support.hpp"

namespace {

using remote::tools::testing::free_port;
using remote::tools::testing::LiveProbe;
using remote::tools::testing::ProbeRun;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

class SessionProbe : public ::testing::Test {
protected:
    void SetUp() override { remote::tools::testing::use_own_display(); }

    // Seconds; far above any run on a loaded machine.
    static constexpr const char* kSafetyLimit = "120";
    TempFolder folder;
    std::string host_profile = folder.string() + "/host";
    std::string viewer_profile = folder.string() + "/viewer";
    std::string port = std::to_string(free_port(SOCK_STREAM));
    std::string discovery_port = std::to_string(free_port(SOCK_DGRAM));

    std::string code_of(const std::string& profile, const char* which = "deviceCode") {
        const ProbeRun identity = run_probe({"identity", "--profile", profile});
        return identity.lines.at(0).at(which).get<std::string>();
    }
    // Runs the host in the background and the viewer in the foreground. A
    // host whose viewer left before the session (`end_host`) waits for the
    // next viewer; the test ends it once the viewer has ended.
    std::pair<ProbeRun, ProbeRun> session(std::vector<std::string> host_extra, std::vector<std::string> viewer_args,
                                          bool end_host = false) {
        std::vector<std::string> host_args = {"host",         "--bind",    "127.0.0.1", "--profile",
                                              host_profile,   "--port",    port,        "--discovery-port",
                                              discovery_port, "--timeout", kSafetyLimit};
        host_args.insert(host_args.end(), host_extra.begin(), host_extra.end());
        LiveProbe host(host_args);
        remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery_port), [&] { return host.ended(); });
        ProbeRun viewer = run_probe(viewer_args);
        if (end_host) host.signal(SIGKILL);
        return {host.finish(), std::move(viewer)};
    }
    std::vector<std::string> viewer(const std::string& code, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"viewer",       "--bind",    "127.0.0.1", "--profile", viewer_profile,
                                         "--code",       code,        "--port",    port,        "--discovery-port",
                                         discovery_port, "--timeout", kSafetyLimit};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(SessionProbe, FindsTheHostByItsNumericCodeAndBindsBothSides) {
    const std::string host_code = code_of(host_profile);
    const std::string viewer_code = code_of(viewer_profile);
    // A prepared host (GStreamer and its certificate made before it listens) serves like any other.
    auto [host, viewer_run] = session({"--prepared"}, viewer(code_of(host_profile, "numericCode")));

    ASSERT_EQ(host.exit_code, 0) << host.output;
    ASSERT_EQ(viewer_run.exit_code, 0) << viewer_run.output;
    const auto& host_done = host.lines.back();
    const auto& viewer_done = viewer_run.lines.back();
    ASSERT_EQ(host_done.at("phase"), "done");
    ASSERT_EQ(viewer_done.at("phase"), "done");
    const std::string code = host_done.at("comparisonCode");
    EXPECT_EQ(code.size(), 71u);
    EXPECT_EQ(viewer_done.at("comparisonCode"), code);
    EXPECT_EQ(host_done.at("peerDeviceCode"), viewer_code);
    EXPECT_EQ(viewer_done.at("peerDeviceCode"), host_code);
    for (const auto* done : {&host_done, &viewer_done}) {
        EXPECT_EQ(done->at("fingerprintVerified"), true);
        EXPECT_EQ(done->at("deviceSignatureVerified"), true);
    }
    EXPECT_TRUE(viewer_run.passed("discovered"));
    EXPECT_EQ(host.phase("stopped").at("closeReason"), 16);  // the peer stopped
}

TEST_F(SessionProbe, CorruptedFingerprintIsCaughtByTheActualCertificateCheck) {
    // The host ends by itself: its peer went silent.
    auto [host, viewer_run] = session({"--corrupt-fingerprint"}, viewer(code_of(host_profile)));
    EXPECT_EQ(viewer_run.exit_code, 1);
    EXPECT_EQ(viewer_run.lines.back().at("error"), "Actual DTLS certificate does not match the negotiated fingerprint")
        << viewer_run.output << host.output;
    EXPECT_FALSE(viewer_run.passed("connected"));
    EXPECT_FALSE(host.passed("done"));
}

TEST_F(SessionProbe, TheViewersControlRequestIsGranted) {
    auto [host, viewer_run] = session({"--approve", "view", "--grant-control", "--hotkey", "registered"},
                                      viewer(code_of(host_profile), {"--host", "127.0.0.1", "--request-control"}));
    ASSERT_EQ(host.exit_code, 0) << host.output;
    ASSERT_EQ(viewer_run.exit_code, 0) << viewer_run.output;
    EXPECT_EQ(host.phase("control").at("authorization"), "interactive");
    bool enabled = false;
    for (const auto& line : viewer_run.lines) {
        enabled = enabled || (line.at("phase") == "control" && line.at("controlPhase") == "enabled");
    }
    EXPECT_TRUE(enabled) << viewer_run.output;
}

TEST_F(SessionProbe, AnotherDevicesCodeStartsNoSession) {
    const std::string other = code_of(folder.string() + "/other");
    auto [host, viewer_run] = session({}, viewer(other, {"--host", "127.0.0.1"}), true);
    EXPECT_EQ(viewer_run.exit_code, 1);
    EXPECT_EQ(viewer_run.lines.back().at("error"), "상대 기기 코드 또는 저장된 기기 키가 일치하지 않습니다.")
        << viewer_run.output << host.output;
    EXPECT_FALSE(viewer_run.passed("bound"));
    EXPECT_FALSE(host.passed("bound"));
}

// Without arguments the probe lists every command, the sessions' two sides
// among them.
TEST(ZeravProbeUsage, ListsEveryCommand) {
    const ProbeRun run = run_probe({});
    EXPECT_EQ(run.exit_code, 2);
    for (const char* command : {"identity", "thumbnail", "respond", "discover", "preview", "scene", "input-service",
                                "admin-helper", "host", "viewer"})
        EXPECT_NE(run.output.find(std::string("zerav-probe ") + command + " "), std::string::npos) << command << " in\n"
                                                                                                   << run.output;
}

}  // namespace
