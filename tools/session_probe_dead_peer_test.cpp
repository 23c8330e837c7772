// test-labels: e2e
// A zerav-probe whose peer process is killed (SIGKILL) or stalled (SIGSTOP)
// once the session is connected or active ends "closed" by itself: the
// transport reports the silent peer. Both probes run with a time limit far
// above the wait here, so only that report can end the survivor's session.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/child_process.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using remote::tools::testing::free_port;
using remote::tools::testing::LiveProbe;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

// Safety net against a hang only. The silence limit is 3 s; a peer left to
// the older transport timeouts took 39 s or more.
constexpr auto kEventLimit = 20s;

struct DeadPeerCase {
    const char* name;
    const char* moment;  // "connected" or "active"
    bool kill_host;
    int signal_number;
};

class DeadPeer : public ::testing::TestWithParam<DeadPeerCase> {};

TEST_P(DeadPeer, TheOtherSideEndsClosed) {
    const DeadPeerCase& c = GetParam();
    remote::tools::testing::use_own_display();
    TempFolder folder;
    const std::string host_profile = folder.string() + "/host";
    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery_port = std::to_string(free_port(SOCK_DGRAM));
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");
    const bool at_active = std::string(c.moment) == "active";

    LiveProbe host({"host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port, "--discovery-port",
                    discovery_port, "--timeout", "600", "--approve", at_active ? "view" : "wait"});
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery_port));
    LiveProbe viewer({"viewer", "--bind", "127.0.0.1", "--profile", folder.string() + "/viewer", "--code", code,
                      "--host", "127.0.0.1", "--port", port, "--discovery-port", discovery_port, "--timeout", "600",
                      "--hold"});
    // The host waits for the moment too; at "connected" it never decides.
    const char* moment = at_active ? "active" : "awaiting_consent";
    ASSERT_TRUE(host.wait_phase(moment, kEventLimit)) << host.output();
    ASSERT_TRUE(viewer.wait_phase(c.moment, kEventLimit)) << viewer.output();

    LiveProbe& victim = c.kill_host ? host : viewer;
    LiveProbe& survivor = c.kill_host ? viewer : host;
    victim.signal(c.signal_number);
    // The engine prints "closed" for an ended session; a failed one is printed as "failed".
    EXPECT_TRUE(survivor.wait_phase("closed", kEventLimit)) << survivor.output();
}

INSTANTIATE_TEST_SUITE_P(Probes, DeadPeer,
                         ::testing::Values(DeadPeerCase{"HostKilledWhileConnected", "connected", true, SIGKILL},
                                           DeadPeerCase{"ViewerStalledWhileConnected", "connected", false, SIGSTOP},
                                           DeadPeerCase{"ViewerKilledWhileActive", "active", false, SIGKILL},
                                           DeadPeerCase{"HostStalledWhileActive", "active", true, SIGSTOP}),
                         [](const ::testing::TestParamInfo<DeadPeerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
