// test-labels: x11
#include "remote/media/desktop_duplicator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "remote/media/x11_test_server.hpp"

namespace remote::media {
namespace {

using testing::PrivateXServer;
using namespace std::chrono_literals;

// Every pixel of the rectangle is this colour with alpha 255.
::testing::AssertionResult has_colour(const GpuFrame& frame, int x0, int y0, int w, int h, std::uint32_t rgb) {
    const auto pixels = frame.texture->slice(0);
    const std::uint32_t pitch = frame.texture->row_pitch();
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            const std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
            const std::uint8_t want[4] = {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                                          static_cast<std::uint8_t>(rgb >> 16), 255};
            if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != want[3])
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(p[2]) << ","
                                                     << int(p[1]) << "," << int(p[0]) << " alpha " << int(p[3]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Alpha is 255 everywhere, whatever the root window's padding byte holds.
bool all_opaque(const GpuFrame& frame) {
    const auto pixels = frame.texture->slice(0);
    for (std::uint32_t y = 0; y < frame.height; ++y)
        for (std::uint32_t x = 0; x < frame.width; ++x)
            if (pixels[y * frame.texture->row_pitch() + x * 4 + 3] != 255) return false;
    return true;
}

// Every pixel of the rectangle of a picture in the capture buffer has this
// colour (the fourth byte is not looked at).
::testing::AssertionResult has_colour(const CapturedPicture& picture, int x0, int y0, int w, int h, std::uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            const std::uint8_t* p = picture.pixels.data() + static_cast<std::size_t>(y) * picture.row_pitch +
                                    static_cast<std::size_t>(x) * 4;
            const std::uint32_t got = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
            if (got != rgb)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex << got;
        }
    }
    return ::testing::AssertionSuccess();
}

struct Scene {
    explicit Scene(std::vector<std::string> server_args = {})
        : server(1920, 1080, std::move(server_args)), x(server.display()) {}
    PrivateXServer server;
    X11Connection x;
};

void capture_follows_the_screen(Scene& scene, bool expect_shared_memory) {
    const xcb_window_t window = testing::paint_window(scene.x.get(), scene.x.screen(), 300, 200, 240, 120, 0xd01020);

    DisplayOutput output = find_display_output(u"", scene.server.display());
    GpuDevice device(display_device_options(output));
    DesktopDuplicator duplicator(device, output);
    EXPECT_EQ(duplicator.shared_memory(), expect_shared_memory);

    // The first call hands out the current picture at once.
    auto first = duplicator.acquire(10);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->width, 1920u);
    EXPECT_EQ(first->height, 1080u);
    EXPECT_EQ(first->subresource, 0u);
    EXPECT_FALSE(first->keep_alive);
    EXPECT_EQ(first->texture->desc().format, TextureFormat::bgra8);
    EXPECT_EQ(first->texture->device_id(), device.id());
    EXPECT_TRUE(has_colour(*first, 300, 200, 240, 120, 0xd01020));
    EXPECT_FALSE(has_colour(*first, 299, 200, 1, 1, 0xd01020));
    EXPECT_TRUE(all_opaque(*first));
    EXPECT_GE(first->time, 0);
    EXPECT_LT(first->time, 50'000'000);  // well under 5 s after creation

    // Nothing changed: empty after the time-out.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(duplicator.acquire(30).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);

    // A new paint is the next picture.
    testing::fill_window(scene.x.get(), window, 240, 120, 0x20c040);
    auto second = duplicator.acquire(2000);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(has_colour(*second, 300, 200, 240, 120, 0x20c040));
    EXPECT_GT(second->time, first->time);
    EXPECT_TRUE(has_colour(*first, 300, 200, 240, 120, 0xd01020));  // the old frame owns its pixels

    EXPECT_FALSE(duplicator.acquire(0).has_value());
}

TEST(DesktopDuplicator, CapturesThroughSharedMemory) {
    Scene scene;
    capture_follows_the_screen(scene, true);
}

TEST(DesktopDuplicator, FallsBackToGetImageWithoutSharedMemory) {
    Scene scene({"-extension", "MIT-SHM"});
    capture_follows_the_screen(scene, false);
}

// Pictures read in place show the screen as the owned ones do, and the
// buffer keeps the last picture, whichever acquire took it, until the next.
TEST(DesktopDuplicator, InPlacePicturesFollowTheScreenAndStayAsTheLast) {
    const struct {
        const char* name;
        std::vector<std::string> server_args;
        const char* monitor;
        int x, y;  // where the block shows inside the monitor
        std::uint32_t width, height;
    } cases[] = {{"shared memory", {}, "", 300, 200, 1920, 1080},
                 {"GetImage", {"-extension", "MIT-SHM"}, "", 300, 200, 1920, 1080},
                 {"one monitor", {}, "RIGHT", 300 - 160, 200 - 100, 960, 540}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(c.server_args);
        std::u16string monitor;
        if (*c.monitor != 0) {
            ASSERT_TRUE(testing::set_monitor(scene.x.get(), scene.x.root(), c.monitor, 160, 100, 960, 540, false));
            monitor = u"RIGHT";
        }
        const xcb_window_t window =
            testing::paint_window(scene.x.get(), scene.x.screen(), 300, 200, 240, 120, 0xd01020);
        DisplayOutput output = find_display_output(monitor, scene.server.display());
        GpuDevice device(display_device_options(output));
        DesktopDuplicator duplicator(device, output);
        EXPECT_FALSE(duplicator.last_picture().has_value());

        const auto first = duplicator.acquire_in_place(10);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->width, c.width);
        EXPECT_EQ(first->height, c.height);
        EXPECT_GE(first->row_pitch, c.width * 4);
        EXPECT_GE(first->pixels.size(), std::size_t{first->row_pitch} * c.height);
        EXPECT_TRUE(has_colour(*first, c.x, c.y, 240, 120, 0xd01020));
        EXPECT_FALSE(has_colour(*first, c.x - 1, c.y, 1, 1, 0xd01020));

        // Nothing changed: no picture, and the last one is still there.
        EXPECT_FALSE(duplicator.acquire_in_place(0).has_value());
        const auto kept = duplicator.last_picture();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->time, first->time);
        EXPECT_TRUE(has_colour(*kept, c.x, c.y, 240, 120, 0xd01020));

        // An owned capture of a new paint becomes the last picture too.
        testing::fill_window(scene.x.get(), window, 240, 120, 0x20c040);
        const auto owned = duplicator.acquire(2000);
        ASSERT_TRUE(owned.has_value());
        const auto last = duplicator.last_picture();
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->time, owned->time);
        EXPECT_GT(last->time, first->time);
        EXPECT_TRUE(has_colour(*last, c.x, c.y, 240, 120, 0x20c040));
        EXPECT_TRUE(has_colour(*owned, c.x, c.y, 240, 120, 0x20c040));
    }
}

TEST(DesktopDuplicator, CapturesOnlyItsMonitor) {
    Scene scene;
    ASSERT_TRUE(testing::set_monitor(scene.x.get(), scene.x.root(), "RIGHT", 960, 540, 960, 540, false));
    testing::paint_window(scene.x.get(), scene.x.screen(), 1000, 600, 100, 50, 0x0000ff);
    DisplayOutput output = find_display_output(u"RIGHT", scene.server.display());
    GpuDevice device(display_device_options(output));
    DesktopDuplicator duplicator(device, output);
    auto frame = duplicator.acquire(10);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->width, 960u);
    EXPECT_EQ(frame->height, 540u);
    EXPECT_TRUE(has_colour(*frame, 40, 60, 100, 50, 0x0000ff));
}

TEST(DesktopDuplicator, RefusesADeviceOfAnotherSize) {
    Scene scene;
    DisplayOutput output = find_display_output(u"", scene.server.display());
    GpuDeviceOptions options = display_device_options(output);
    options.output_width = 1280;
    options.output_height = 720;
    GpuDevice device(options);
    try {
        DesktopDuplicator duplicator(device, output);
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "GPU capture dimensions do not match the primary desktop: output=1280x720, "
                     "duplication=1920x1080, rotation=1");
    }
}

TEST(DesktopDuplicator, ChangedMonitorIsAccessLost) {
    const struct {
        const char* name;
        bool reappear;  // the monitor comes back at another size
    } cases[] = {{"removed", false}, {"resized", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        ASSERT_TRUE(testing::set_monitor(scene.x.get(), scene.x.root(), "SIDE", 0, 0, 800, 600, false));
        DisplayOutput output = find_display_output(u"SIDE", scene.server.display());
        GpuDevice device(display_device_options(output));
        DesktopDuplicator duplicator(device, output);
        ASSERT_TRUE(duplicator.acquire(10).has_value());

        ASSERT_TRUE(testing::delete_monitor(scene.x.get(), scene.x.root(), "SIDE"));
        if (c.reappear) {
            ASSERT_TRUE(testing::set_monitor(scene.x.get(), scene.x.root(), "SIDE", 0, 0, 1024, 768, false));
        }
        // Something must change on screen for the next picture to be taken.
        testing::paint_window(scene.x.get(), scene.x.screen(), 10, 10, 20, 20, 0xffffff);
        for (int attempt = 0; attempt < 2; ++attempt) {  // and it stays lost
            try {
                duplicator.acquire(2000);
                ADD_FAILURE() << "no access-lost error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "GPU desktop access lost; restart after desktop or display change failed (errno 116)");
            }
        }
    }
}

}  // namespace
}  // namespace remote::media
