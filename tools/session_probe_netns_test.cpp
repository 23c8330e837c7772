// test-labels: net
// Host and viewer in two network namespaces of the test's own, joined by a
// veth pair: the viewer finds the host by a real broadcast on that link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "tools/session_probe_test_support.hpp"

namespace {

using remote::tools::testing::NamespacePair;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

TEST(SessionProbeNetns, ViewerFindsTheHostByBroadcast) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NamespacePair net;
    ASSERT_TRUE(net.ok()) << "could not set up the namespaces";
    TempFolder folder;
    const std::string host_profile = folder.string() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("numericCode");

    auto host = std::async(std::launch::async, [&] {
        return run_probe({"host", "--bind", "10.213.9.1", "--profile", host_profile, "--timeout", "20"}, net.in_host());
    });
    // The host's sockets live in its namespace and can't be listed from here;
    // give it a moment to bind before the viewer's discovery starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto viewer = run_probe(
        {"viewer", "--bind", "10.213.9.2", "--profile", folder.string() + "/viewer", "--code", code, "--timeout", "20"},
        net.in_viewer());
    const auto host_run = host.get();
    ASSERT_EQ(viewer.exit_code, 0) << viewer.output;
    ASSERT_EQ(host_run.exit_code, 0) << host_run.output;
    EXPECT_EQ(viewer.phase("discovered").at("address"), "10.213.9.1");
    EXPECT_EQ(viewer.lines.back().at("comparisonCode"), host_run.lines.back().at("comparisonCode"));
    EXPECT_EQ(viewer.lines.back().at("fingerprintVerified"), true);
    EXPECT_EQ(host_run.lines.back().at("deviceSignatureVerified"), true);
}

}  // namespace
