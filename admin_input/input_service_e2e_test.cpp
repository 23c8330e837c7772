// test-labels: x11 root
// The whole road of administrator input through the service: the main
// program's HostInput asks the service (the harness, with this process's user
// at the console) for a helper, and the events it applies reach a window on a
// private Xvfb through that helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin_input/service_test_support.hpp"
#include "admin_input/test_process.hpp"
#include "remote/input/service_test_support.hpp"
#include "remote/input/x11_test_window.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::testing;
namespace fs = std::filesystem;

TEST(InputServiceEndToEnd, EventsReachTheDisplayThroughTheService) {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    remote::media::testing::PrivateXServer x(1024, 768);
    TestWindow window(x.display());
    window.take();
    ServiceRoot root;
    root.install(Service::input);
    fs::remove(root.registry().run_folder(Service::input));
    root.allow("0\n");
    NotifySocket notify(root.path() / "notify");
    Process service({ZERAV_INPUT_SERVICE_HARNESS, "--root", root.path().string(), "--console-uid", "0", "--admin-uid",
                     "0"},
                    {notify.env()});
    ASSERT_EQ(notify.next(), "READY=1");

    const fs::path runtime = root.path() / "run-user";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    Process owner({ADMIN_OWNER_STANDIN, "host-service", root.path().string()},
                  {"PATH=/usr/bin:/bin", "DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + runtime.string()});
    ASSERT_EQ(owner.line(), "started 1");
    EXPECT_TRUE(owner.ask("event 1 65535 0 0 0 0").starts_with("ok 1 "));
    const auto moved = window.take(XCB_MOTION_NOTIFY);
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back().x, 1023);
    EXPECT_EQ(moved.back().y, 0);
    EXPECT_TRUE(owner.ask("event 4 30 0 1 0 0").starts_with("ok 1 "));
    EXPECT_TRUE(owner.ask("event 4 30 0 0 0 0").starts_with("ok 1 "));
    const auto keys = window.take();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, XCB_KEY_PRESS);
    EXPECT_EQ(keys[0].detail, 38);
    owner.say("quit");
    EXPECT_EQ(owner.wait(), 0);
    ::kill(service.pid(), SIGTERM);
    EXPECT_EQ(service.wait(), 0);
}

}  // namespace
