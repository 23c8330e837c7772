// test-labels: x11
// zerav-probe scene on a private X server: the synthetic desktop moves under
// a frame-counter marker that reads back from the screen, and every frame's
// paint is acknowledged in order.
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "remote/media/x11_test_server.hpp"
#include "tools/session_probe_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace xt = remote::media::testing;
using remote::tools::testing::run_probe;

struct Pixels {
    std::vector<std::uint32_t> row;
    std::uint32_t at(int x) const { return row.at(static_cast<std::size_t>(x)); }
};

// `rows` rows of the screen from `y` on, `width` pixels each.
Pixels read_rows(xcb_connection_t* c, xcb_window_t root, int y, int width, int rows = 1) {
    Pixels out;
    auto* reply = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, static_cast<std::int16_t>(y),
                         static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), ~0u),
        nullptr);
    if (reply == nullptr) return out;
    const auto* px = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
    out.row.assign(px, px + static_cast<std::ptrdiff_t>(width) * rows);
    std::free(reply);
    return out;
}

// The count the marker shows, -1 when it does not read as one.
int read_marker(const Pixels& row, int cell) {
    if (row.row.empty()) return -1;
    std::uint32_t value = 0, check = 0;
    for (int i = 0; i < 24; ++i) {
        const std::uint32_t p = row.at(i * cell + cell / 2) & 0xFFFFFF;
        if (p != 0 && p != 0xFFFFFF) return -1;
        const bool bit = p == 0xFFFFFF;
        if (i < 12) value |= static_cast<std::uint32_t>(bit) << i;
        else check |= static_cast<std::uint32_t>(!bit) << (i - 12);
    }
    return value == check ? static_cast<int>(value) : -1;
}

TEST(SceneProbe, PaintsTheMovingDesktopUnderACountedMarker) {
    const struct {
        int width, height;
    } sizes[] = {{1920, 1080}, {1280, 720}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.width);
        xt::PrivateXServer server(size.width, size.height);
        auto scene = std::async(std::launch::async, [&] {
            return run_probe({"scene", "--seconds", "2", "--marker"}, {"env", "DISPLAY=" + server.display()});
        });
        xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const int cell = size.width / 30;
        // Read while it runs: the marker shows counts that move on, and the
        // desktop below it changes as the picture scrolls.
        std::set<int> counts;
        std::set<std::vector<std::uint32_t>> rows;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (counts.size() < 3 && std::chrono::steady_clock::now() < give_up) {
            const int count = read_marker(read_rows(c, root, cell / 2, size.width), cell);
            if (count > 0) {
                counts.insert(count);
                rows.insert(read_rows(c, root, size.height / 2, size.width * 2 / 3, 32).row);
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GE(counts.size(), 3u);
        EXPECT_GE(rows.size(), 2u);
        // The title bar right of the marker: dark and bluish.
        const std::uint32_t title = read_rows(c, root, 10, size.width).at(size.width - 10);
        EXPECT_LT((title >> 16) & 0xFF, title & 0xFF) << std::hex << title;
        EXPECT_LT(title & 0xFF, 0x80u) << std::hex << title;
        xcb_disconnect(c);

        const auto run = scene.get();
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const nlohmann::json& first = run.lines.at(0);
        EXPECT_EQ(first.value("phase", ""), "scene");
        EXPECT_EQ(first.value("width", 0), size.width);
        EXPECT_EQ(first.value("height", 0), size.height);
        // Every frame's paint acknowledged once, in order; the counts seen on
        // screen are among them.
        std::int64_t last_acked = 0;
        int expected = 0;
        std::set<int> printed;
        for (std::size_t i = 1; i < run.lines.size(); ++i) {
            const nlohmann::json& line = run.lines[i];
            ASSERT_EQ(line.value("phase", ""), "marker") << line.dump();
            EXPECT_EQ(line.value("count", -1), expected++);
            const std::int64_t acked = line.value("ackedNs", std::int64_t{0});
            EXPECT_GT(acked, last_acked);
            last_acked = acked;
            printed.insert(line.value("count", -1));
        }
        EXPECT_GE(expected, 60);
        for (const int count : counts) EXPECT_TRUE(printed.count(count)) << count;
    }
}

}  // namespace
