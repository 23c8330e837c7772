// test-labels: e2e
// A whole session between two desks, each its own X server: the host probe
// captures its desk, the viewer probe shows the video in a window on the
// other, and both write their metrics reports.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using remote::tools::testing::free_port;
using remote::tools::testing::ProbeRun;
using remote::tools::testing::run_probe;
using remote::tools::testing::TempFolder;
namespace xt = remote::media::testing;

constexpr std::uint32_t kLeft = 0xE02010;
constexpr std::uint32_t kRight = 0x2030F0;

struct XConnection {
    explicit XConnection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c)) throw std::runtime_error("cannot open " + display);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~XConnection() { xcb_disconnect(c); }
    // The root's pixel at (x, y) as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) const {
        auto* reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                             static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        if (reply == nullptr) return 0;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_image_data(reply), 4);
        std::free(reply);
        return value & 0xFFFFFF;
    }
    xcb_connection_t* c;
    xcb_screen_t* screen;
};

bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 24 || d < -24) return false;
    }
    return true;
}

// The report's lines, each ending in CRLF, and its JSON.
nlohmann::json read_report(const std::string& path, bool& crlf) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    crlf = !body.empty();
    for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1))
        if (at == 0 || body[at - 1] != '\r') crlf = false;
    return nlohmann::json::parse(body);
}

TEST(SessionFull, TheViewerWindowShowsTheHostDeskAndBothSidesReport) {
    TempFolder folder;
    xt::PrivateXServer host_desk(1920, 1080);
    xt::PrivateXServer viewer_desk(1280, 720);
    XConnection host_x(host_desk.display());
    xt::paint_window(host_x.c, *host_x.screen, 0, 0, 960, 1080, kLeft);
    xt::paint_window(host_x.c, *host_x.screen, 960, 0, 960, 1080, kRight);

    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery = std::to_string(free_port(SOCK_DGRAM));
    const std::string host_profile = folder.path() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");
    const std::string host_metrics = folder.path() + "/host.json";
    const std::string viewer_metrics = folder.path() + "/viewer.json";

    auto host = std::async(std::launch::async, [&] {
        return run_probe({"host", "--bind", "127.0.0.1", "--profile", host_profile, "--port", port,
                          "--discovery-port", discovery, "--seconds", "4", "--metrics", host_metrics},
                         {"env", "DISPLAY=" + host_desk.display()});
    });
    remote::tools::testing::wait_for_host(std::stoi(port), std::stoi(discovery));
    auto viewer = std::async(std::launch::async, [&] {
        return run_probe({"viewer", "--bind", "127.0.0.1", "--profile", folder.path() + "/viewer", "--code", code,
                          "--port", port, "--discovery-port", discovery, "--window", "--fullscreen", "--seconds",
                          "4", "--metrics", viewer_metrics},
                         {"env", "DISPLAY=" + viewer_desk.display()});
    });

    // The window covers the viewer's desk: its left and right show the host's two blocks.
    XConnection viewer_x(viewer_desk.display());
    std::uint32_t left = 0, right = 0;
    for (int i = 0; i < 1500 && !(near(left, kLeft) && near(right, kRight)); ++i) {
        if (viewer.wait_for(10ms) == std::future_status::ready) break;
        left = viewer_x.pixel(320, 360);
        right = viewer_x.pixel(960, 360);
    }
    EXPECT_TRUE(near(left, kLeft)) << std::hex << left;
    EXPECT_TRUE(near(right, kRight)) << std::hex << right;

    const ProbeRun h = host.get();
    const ProbeRun v = viewer.get();
    ASSERT_EQ(h.exit_code, 0) << h.output;
    ASSERT_EQ(v.exit_code, 0) << v.output;
    EXPECT_EQ(v.phase("window").at("width"), 1280) << v.output;
    EXPECT_EQ(v.phase("window").at("height"), 720) << v.output;

    struct Report {
        std::string path, role;
    };
    for (const Report& r : {Report{host_metrics, "host"}, Report{viewer_metrics, "viewer"}}) {
        bool crlf = false;
        const nlohmann::json report = read_report(r.path, crlf);
        EXPECT_TRUE(crlf) << r.role;
        EXPECT_EQ(report.at("role"), r.role);
        EXPECT_EQ(report.at("phase"), "closed") << r.role;
        EXPECT_TRUE(report.at("actual_peer_fingerprint_verified").get<bool>()) << r.role;
        EXPECT_TRUE(report.at("device_signature_verified").get<bool>()) << r.role;
        if (r.role == "host") {
            EXPECT_GT(report.at("captured_frames").get<std::uint64_t>(), 0u);
            EXPECT_GT(report.at("sent_access_units").get<std::uint64_t>(), 0u);
        } else {
            EXPECT_GT(report.at("decoded_frames").get<std::uint64_t>(), 0u);
        }
    }
}

}  // namespace
