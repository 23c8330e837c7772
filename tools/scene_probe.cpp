#include "tools/scene_probe.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote/media/cpu_frame.hpp"
#include "remote/media/synthetic_desktop.hpp"

namespace remote::tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBits = 12;
constexpr int kTitleRows = 24;
constexpr std::uint32_t kWrapFrames = 512;  // the scroll starts over after this many frames
constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000 / 60);

struct FreeReply {
    void operator()(void* p) const noexcept { std::free(p); }
};

// A round trip: once it returns, the server has done everything sent before.
void sync(xcb_connection_t* c) {
    std::unique_ptr<xcb_get_input_focus_reply_t, FreeReply> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!reply) throw std::runtime_error("The X server did not answer");
}

void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The synthetic desktop with room to scroll: its rows past the screen's
// height come into view as the picture moves, as packed BGRX.
std::vector<std::uint8_t> tall_picture(std::uint32_t width, std::uint32_t height) {
    media::CpuFrame nv12;
    nv12.width = width;
    nv12.height = height;
    nv12.pixels.resize(std::size_t{width} * height * 3 / 2);
    std::uint8_t* luma = nv12.pixels.data();
    media::fill_synthetic_desktop(width, height, 0, luma, width, luma + std::size_t{width} * height, width);
    return media::nv12_to_bgra(nv12).pixels;
}

// Uploads packed rows to a pixmap in requests the server takes.
void upload(xcb_connection_t* c, xcb_pixmap_t pixmap, xcb_gcontext_t gc, std::uint8_t depth, std::uint32_t width,
            std::uint32_t height, const std::vector<std::uint8_t>& pixels) {
    const std::size_t row = std::size_t{width} * 4;
    const std::size_t limit = std::size_t{xcb_get_maximum_request_length(c)} * 4 - 64;
    const auto rows_each = static_cast<std::uint32_t>(std::max<std::size_t>(1, limit / row));
    for (std::uint32_t y = 0; y < height; y += rows_each) {
        const std::uint32_t rows = std::min(rows_each, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, depth,
                      static_cast<std::uint32_t>(row * rows), pixels.data() + row * y);
    }
    sync(c);
}

// Where the frame counter goes: 2 x kBits cells in a row from (x, y).
struct MarkerPlace {
    int x = 0, y = 0, cell_width = 0, cell_height = 0;
};

// Full motion: square cells of width/30 along the top left. Typing: a strip
// of about 200 x 40 pixels (8 x 40 on a 1920 x 1080 screen) a quarter in
// from the left, halfway down, where a line of text would be typed.
MarkerPlace marker_place(bool typing, std::uint32_t width, std::uint32_t height) {
    if (!typing) return {0, 0, static_cast<int>(width / 30), static_cast<int>(width / 30)};
    return {static_cast<int>(width / 4), static_cast<int>(height / 2), static_cast<int>(width / 240),
            static_cast<int>(height / 27)};
}

void paint_marker(xcb_connection_t* c, xcb_drawable_t window, xcb_gcontext_t black, xcb_gcontext_t white,
                  const MarkerPlace& place, std::uint32_t count) {
    std::vector<xcb_rectangle_t> ones, zeros;
    for (int i = 0; i < 2 * kBits; ++i) {
        const bool bit = i < kBits ? ((count >> i) & 1) != 0 : ((count >> (i - kBits)) & 1) == 0;
        (bit ? ones : zeros)
            .push_back({static_cast<std::int16_t>(place.x + i * place.cell_width), static_cast<std::int16_t>(place.y),
                        static_cast<std::uint16_t>(place.cell_width), static_cast<std::uint16_t>(place.cell_height)});
    }
    xcb_poly_fill_rectangle(c, window, white, static_cast<std::uint32_t>(ones.size()), ones.data());
    xcb_poly_fill_rectangle(c, window, black, static_cast<std::uint32_t>(zeros.size()), zeros.data());
}

int usage() {
    std::fprintf(stderr, "usage: zerav-probe scene [--seconds S] [--marker] [--typing]\n");
    return 2;
}

}  // namespace

int scene_probe(int argc, char** argv) {
    int seconds = 0;
    bool marker = false, typing = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--marker") {
            marker = true;
        } else if (arg == "--typing") {
            typing = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            if (ec != std::errc() || end != value.data() + value.size() || seconds < 1 || seconds > 86400)
                return usage();
        } else {
            return usage();
        }
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, nullptr),
                                                                            &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c) != 0) throw std::runtime_error("Cannot open the X display");
    const xcb_screen_t& screen = *xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t width = screen.width_in_pixels;
    const std::uint32_t height = screen.height_in_pixels;
    const std::uint32_t tall = height + 2 * kWrapFrames;

    // The picture lives in a pixmap; each frame is a copy from it.
    const xcb_pixmap_t picture = xcb_generate_id(c);
    xcb_create_pixmap(c, screen.root_depth, picture, screen.root, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(tall));
    const xcb_gcontext_t copy = xcb_generate_id(c);
    xcb_create_gc(c, copy, picture, 0, nullptr);
    upload(c, picture, copy, screen.root_depth, width, tall, tall_picture(width, tall));

    // Each frame is put together in a back buffer and shown with one copy, as
    // toolkits do, so that the screen never shows half a frame.
    const xcb_pixmap_t back = xcb_generate_id(c);
    xcb_create_pixmap(c, screen.root_depth, back, screen.root, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height));
    xcb_copy_area(c, picture, back, copy, 0, 0, 0, 0, static_cast<std::uint16_t>(width), kTitleRows);

    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen.black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen.root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t black = xcb_generate_id(c), white = xcb_generate_id(c);
    const std::uint32_t black_value = 0x000000, white_value = 0xFFFFFF;
    xcb_create_gc(c, black, back, XCB_GC_FOREGROUND, &black_value);
    xcb_create_gc(c, white, back, XCB_GC_FOREGROUND, &white_value);
    sync(c);
    const MarkerPlace place = marker_place(typing, width, height);
    if (typing) {
        // The still desktop, shown once; from here on only the counter changes.
        xcb_copy_area(c, picture, back, copy, 0, kTitleRows, 0, kTitleRows, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height - kTitleRows));
        xcb_copy_area(c, back, window, copy, 0, 0, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height));
        sync(c);
    }
    print("{\"role\":\"scene\",\"phase\":\"scene\",\"windowId\":" + std::to_string(window) +
          ",\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
          ",\"marker\":{\"x\":" + std::to_string(place.x) + ",\"y\":" + std::to_string(place.y) +
          ",\"cellWidth\":" + std::to_string(place.cell_width) +
          ",\"cellHeight\":" + std::to_string(place.cell_height) + ",\"bits\":" + std::to_string(kBits) + "}}\n");

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (std::uint64_t frame = 0;; ++frame) {
        const auto due = start + static_cast<std::int64_t>(frame) * kPeriod;
        if (seconds > 0 && due >= end) break;
        std::this_thread::sleep_until(due);
        const auto count = static_cast<std::uint32_t>(frame % (1u << kBits));
        if (typing) {
            // Only the counter's strip is painted, and shown with one copy.
            paint_marker(c, back, black, white, place, count);
            xcb_copy_area(c, back, window, copy, static_cast<std::int16_t>(place.x), static_cast<std::int16_t>(place.y),
                          static_cast<std::int16_t>(place.x), static_cast<std::int16_t>(place.y),
                          static_cast<std::uint16_t>(2 * kBits * place.cell_width),
                          static_cast<std::uint16_t>(place.cell_height));
        } else {
            const auto scroll = static_cast<std::int16_t>(kTitleRows + 2 * (frame % kWrapFrames));
            xcb_copy_area(c, picture, back, copy, 0, scroll, 0, kTitleRows, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height - kTitleRows));
            if (marker) paint_marker(c, back, black, white, place, count);
            xcb_copy_area(c, back, window, copy, 0, 0, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height));
        }
        sync(c);
        if (marker || typing) {
            const auto acked = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
            print("{\"role\":\"scene\",\"phase\":\"marker\",\"count\":" + std::to_string(count) +
                  ",\"ackedNs\":" + std::to_string(acked.count()) + "}\n");
        }
    }
    return 0;
}

}  // namespace remote::tools
