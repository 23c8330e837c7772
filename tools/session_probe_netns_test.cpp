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

using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces with 10.213.9.1/24 and 10.213.9.2/24 on a veth pair.
class NamespacePair {
public:
    NamespacePair() : suffix_(std::to_string(::getpid())), host_("zpa" + suffix_), viewer_("zpb" + suffix_) {
        ok_ = sh("ip netns add " + host_) == 0 && sh("ip netns add " + viewer_) == 0 &&
              sh("ip link add za" + suffix_ + " netns " + host_ + " type veth peer name zb" + suffix_ + " netns " +
                 viewer_) == 0 &&
              sh("ip -n " + host_ + " addr add 10.213.9.1/24 broadcast 10.213.9.255 dev za" + suffix_) == 0 &&
              sh("ip -n " + viewer_ + " addr add 10.213.9.2/24 broadcast 10.213.9.255 dev zb" + suffix_) == 0 &&
              sh("ip -n " + host_ + " link set za" + suffix_ + " up") == 0 &&
              sh("ip -n " + viewer_ + " link set zb" + suffix_ + " up") == 0 &&
              sh("ip -n " + host_ + " link set lo up") == 0 && sh("ip -n " + viewer_ + " link set lo up") == 0;
        // The veth carrier comes up shortly after the links are set up; until
        // then the interfaces are not running and no LAN address qualifies.
        for (int i = 0; ok_ && i < 250; ++i) {
            if (sh("ip -n " + host_ + " link show za" + suffix_ + " | grep -q 'state UP'") == 0 &&
                sh("ip -n " + viewer_ + " link show zb" + suffix_ + " | grep -q 'state UP'") == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ok_ = false;
    }
    ~NamespacePair() {
        sh("ip netns delete " + host_);
        sh("ip netns delete " + viewer_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> in_host() const { return {"ip", "netns", "exec", host_}; }
    std::vector<std::string> in_viewer() const { return {"ip", "netns", "exec", viewer_}; }

private:
    std::string suffix_, host_, viewer_;
    bool ok_ = false;
};

TEST(SessionProbeNetns, ViewerFindsTheHostByBroadcast) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NamespacePair net;
    ASSERT_TRUE(net.ok()) << "could not set up the namespaces";
    TempFolder folder;
    const std::string host_profile = folder.path() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("numericCode");

    auto host = std::async(std::launch::async, [&] {
        return run_probe({"host", "--bind", "10.213.9.1", "--profile", host_profile, "--timeout", "20"},
                         net.in_host());
    });
    // The host's sockets live in its namespace and can't be listed from here;
    // give it a moment to bind before the viewer's discovery starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto viewer = run_probe({"viewer", "--bind", "10.213.9.2", "--profile", folder.path() + "/viewer", "--code", code,
                             "--timeout", "20"},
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
