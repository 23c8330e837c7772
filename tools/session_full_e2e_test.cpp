// test-labels: e2e
// A whole session between two desks, each its own X server, over 127.0.0.1:
// the host probe captures its desk, the viewer probe shows the video in a
// window on the other and drives the host from it; sound and clipboard cross.
#include <gtest/gtest.h>

#include "tools/session_full_test_support.hpp"

namespace {

TEST(SessionFull, TheViewerWindowShowsAndDrivesTheHostDeskAndBothSidesReport) {
    remote::tools::testing::whole_session({});
}

}  // namespace
