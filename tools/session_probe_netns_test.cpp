// test-labels: net
// Host and viewer in two network namespaces of the test's own, joined by a
// veth pair: the viewer finds the host by a real broadcast on that link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <chrono>

#include "tools/session_probe_test_support.hpp"

namespace {

using remote::tools::testing::LiveProbe;
using remote::tools::testing::NamespacePair;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

TEST(SessionProbeNetns, ViewerFindsTheHostByBroadcast) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    remote::tools::testing::use_own_display();
    NamespacePair net;
    ASSERT_TRUE(net.ok()) << "could not set up the namespaces";
    TempFolder folder;
    const std::string host_profile = folder.string() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("numericCode");

    LiveProbe host({"host", "--bind", "10.213.9.1", "--profile", host_profile, "--timeout", "120"}, net.in_host());
    // The host's sockets live in its namespace and can't be listed from here:
    // it answers discovery once it says it listens. The limit is only against
    // a hang.
    ASSERT_TRUE(host.wait_phase("listening", std::chrono::minutes(2))) << host.output();
    auto viewer = run_probe({"viewer", "--bind", "10.213.9.2", "--profile", folder.string() + "/viewer", "--code", code,
                             "--timeout", "120"},
                            net.in_viewer());
    const auto host_run = host.finish();
    ASSERT_EQ(viewer.exit_code, 0) << viewer.output << host_run.output;
    ASSERT_EQ(host_run.exit_code, 0) << host_run.output;
    EXPECT_EQ(viewer.phase("discovered").at("address"), "10.213.9.1");
    EXPECT_EQ(viewer.lines.back().at("comparisonCode"), host_run.lines.back().at("comparisonCode"));
    EXPECT_EQ(viewer.lines.back().at("fingerprintVerified"), true);
    EXPECT_EQ(host_run.lines.back().at("deviceSignatureVerified"), true);
}

}  // namespace
