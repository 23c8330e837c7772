// test-labels: x11
#include "remote/viewer/display_diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

#include "remote/media/x11_desktop.hpp"
#include "remote/media/x11_test_server.hpp"

namespace remote::viewer {
namespace {

using media::testing::PrivateXServer;

std::int32_t int_of(const toolkit::EncodableMap& map, const char* key) { return map.at(key).get<std::int32_t>(); }

void set_resources(const media::X11Connection& x, const std::string& text) {
    xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, x.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
    media::testing::x11_sync(x.get());
}

TEST(DisplayDiagnostics, ReportsThePrimaryDisplay) {
    PrivateXServer server(1600, 900);
    const auto map = collect_display_diagnostics(server.display());
    EXPECT_EQ(map.size(), 11u);
    EXPECT_EQ(map.at("gpu").get<std::string>(), "CPU");
    EXPECT_EQ(int_of(map, "vendorId"), 0);
    EXPECT_EQ(int_of(map, "deviceId"), 0);
    utsname name{};
    ASSERT_EQ(::uname(&name), 0);
    EXPECT_EQ(int_of(map, "windowsBuild"), build_from_kernel_release(name.release));
    EXPECT_GT(int_of(map, "windowsBuild"), 0);
    EXPECT_EQ(int_of(map, "displayWidth"), 1600);
    EXPECT_EQ(int_of(map, "displayHeight"), 900);
    EXPECT_EQ(int_of(map, "displayHz"), 0);  // Xvfb's mode has no timings
    EXPECT_EQ(int_of(map, "rotation"), 1);
    EXPECT_EQ(int_of(map, "scalePercent"), 100);
    EXPECT_EQ(int_of(map, "colorSpace"), 0);
    EXPECT_FALSE(map.at("hdrActive").get<bool>());
}

TEST(DisplayDiagnostics, ReadsRateAndScaleFromTheServer) {
    PrivateXServer server;
    media::X11Connection x(server.display());
    ASSERT_NE(media::testing::set_crtc_timings(x.get(), x.root(), 2200u * 1125u * 120u, 2200, 1125, "diag-120"), 0u);
    set_resources(x, "Xcursor.size:\t24\nXft.dpi:\t144\n");
    const auto map = collect_display_diagnostics(server.display());
    EXPECT_EQ(int_of(map, "displayHz"), 120);
    EXPECT_EQ(int_of(map, "scalePercent"), 150);
}

TEST(DisplayDiagnostics, ScaleFromResourcesTable) {
    const struct {
        const char* text;
        std::int32_t percent;
    } cases[] = {
        {"", 100},
        {"Xft.dpi:\t96\n", 100},
        {"Xft.dpi:\t120", 125},
        {"Xft.antialias:\t1\nXft.dpi: 192\nXft.hinting:\t1\n", 200},
        {"Xft.dpi:\t97.5\n", 102},
        {"Xft.dpi:\tlarge\n", 100},
        {"Xft.dpi:\t-96\n", 100},
        {"Xft.dpix:\t192\n", 100},
    };
    for (const auto& c : cases) EXPECT_EQ(scale_percent_from_resources(c.text), c.percent) << c.text;
}

TEST(DisplayDiagnostics, BuildFromKernelReleaseTable) {
    const struct {
        const char* release;
        std::int32_t build;
    } cases[] = {{"6.1.0-18-amd64", 60100}, {"5.15.153.1-microsoft-standard-WSL2", 51599}, {"6.8", 60800},
                 {"6.10.12+bpo-amd64", 61012}, {"6", -1}, {"linux", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(build_from_kernel_release(c.release), c.build) << c.release;
}

TEST(DisplayDiagnostics, UnreachableDisplayRaises) {
    EXPECT_THROW(collect_display_diagnostics(":54321"), std::runtime_error);
}

}  // namespace
}  // namespace remote::viewer
