// test-labels: x11
#include "remote/media/x11_desktop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/media/display_enumeration.hpp"
#include "remote/media/x11_test_server.hpp"

namespace remote::media {
namespace {

using testing::PrivateXServer;

TEST(X11Displays, TestDisplayIsOneScreenAtItsSize) {
    // The shared test display: Xvfb's one RandR monitor, primary by holding the origin.
    const auto list = enumerate_displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].rectangle, (DisplayInfo::Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(list[0].hz, 60u);  // Xvfb's mode has no timings
    EXPECT_FALSE(list[0].name.empty());

    const DisplayOutput primary = find_display_output(u"");
    EXPECT_EQ(primary.monitor.name, list[0].name);
    EXPECT_EQ(primary.desktop, (DisplayInfo::Rect{0, 0, 1920, 1080}));
    const GpuDevice device(display_device_options(primary));
    EXPECT_EQ(device.width(), 1920);
    EXPECT_EQ(device.height(), 1080);
    EXPECT_EQ(find_display_output(list[0].name).monitor.name, list[0].name);
}

TEST(X11Displays, AddedMonitorsAreOrderedAndLimited) {
    PrivateXServer server;
    X11Connection x(server.display());
    ASSERT_TRUE(testing::set_monitor(x.get(), x.root(), "DP-2", 0, 0, 960, 1080, false));
    ASSERT_TRUE(testing::set_monitor(x.get(), x.root(), "DP-10", 960, 0, 960, 540, true));
    X11MonitorSource source(server.display());
    auto list = enumerate_displays(source);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (DisplayInfo{u"DP-10", {960, 0, 1920, 540}, 60, true}));
    EXPECT_EQ(list[1], (DisplayInfo{u"DP-2", {0, 0, 960, 1080}, 60, false}));
    EXPECT_FALSE(list[2].primary);

    // Names are exact: another case does not match; empty picks the primary.
    EXPECT_EQ(find_display_output(u"", server.display()).monitor.rectangle, (DisplayInfo::Rect{960, 0, 1920, 540}));
    EXPECT_EQ(find_display_output(u"DP-2", server.display()).monitor.rectangle, (DisplayInfo::Rect{0, 0, 960, 1080}));
    try {
        find_display_output(u"dp-2", server.display());
        ADD_FAILURE() << "matched another case";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "The selected RandR monitor is no longer attached");
    }

    // Xvfb's own monitor plus fifteen added ones is the most that is listed.
    for (int i = 0; i < 13; ++i)
        ASSERT_TRUE(testing::set_monitor(x.get(), x.root(), "EXTRA-" + std::to_string(i), i * 10, 0, 10, 10, false));
    EXPECT_EQ(enumerate_displays(source).size(), 16u);
    ASSERT_TRUE(testing::set_monitor(x.get(), x.root(), "EXTRA-99", 500, 500, 10, 10, false));
    try {
        enumerate_displays(source);
        ADD_FAILURE() << "17 monitors listed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot enumerate attached displays (maximum 16)");
    }
}

TEST(X11Displays, RefreshRateComesFromTheCrtcMode) {
    PrivateXServer server;
    X11Connection x(server.display());
    const struct {
        std::uint32_t dot_clock;
        std::uint16_t htotal, vtotal;
        std::uint32_t hz, cls;
    } cases[] = {
        {2200u * 1125u * 144u, 2200, 1125, 144, 144},
        {148351648u, 2200, 1125, 60, 60},  // 59.94 Hz rounds to 60
        {2200u * 1125u * 50u, 2200, 1125, 50, 30},
        {2200u * 1125u * 1u, 2200, 1125, 0, 60},  // 1 Hz is no rate
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::uint32_t output =
            testing::set_crtc_timings(x.get(), x.root(), c.dot_clock, c.htotal, c.vtotal, "timing-" + std::to_string(n++));
        ASSERT_NE(output, 0u);
        EXPECT_EQ(monitor_refresh_rate(MonitorHandle{server.display(), output}), c.hz) << c.dot_clock;
        X11MonitorSource source(server.display());
        const auto list = enumerate_displays(source);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].hz, c.cls);
    }
    // No such output, no such server: 0, nothing raised.
    EXPECT_EQ(monitor_refresh_rate(MonitorHandle{server.display(), 0x7ffffff}), 0u);
    EXPECT_EQ(monitor_refresh_rate(MonitorHandle{":12345", 1}), 0u);
}

}  // namespace
}  // namespace remote::media
