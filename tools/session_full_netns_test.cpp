// test-labels: net
// A whole session between two desks with host and viewer in two network
// namespaces of the test's own, joined by a veth pair: the viewer finds the
// host by broadcast; each reaches its X server and the sound server through
// their socket files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/session_full_test_support.hpp"

namespace {

TEST(SessionFullNetns, TheWholeSessionCrossesTheVethLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    remote::tools::testing::NamespacePair net;
    ASSERT_TRUE(net.ok()) << "could not set up the namespaces";
    remote::tools::testing::Placement where;
    where.host_bind = "10.213.9.1";
    where.viewer_bind = "10.213.9.2";
    where.host_prefix = net.in_host();
    where.viewer_prefix = net.in_viewer();
    remote::tools::testing::whole_session(where);
}

}  // namespace
