// test-labels: x11
#include "remote/lan/cursor_sampler.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

using namespace remote::lan;
using Rect = remote::media::DisplayInfo::Rect;

// A second client that moves the pointer, as a user would.
class PointerMover {
public:
    PointerMover() {
        int screen_number = 0;
        connection_ = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(connection_) != 0) throw std::runtime_error("no X display");
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
        screen_ = it.data;
    }
    ~PointerMover() { xcb_disconnect(connection_); }
    int width() const { return screen_->width_in_pixels; }
    int height() const { return screen_->height_in_pixels; }
    void move_to(int x, int y) {
        const xcb_void_cookie_t cookie = xcb_warp_pointer_checked(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0,
                                                                  std::int16_t(x), std::int16_t(y));
        if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
            std::free(error);
            throw std::runtime_error("warp failed");
        }
        // A round trip makes sure the server has moved the pointer.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

TEST(CursorSampler, ReportsThePointerSetByAnotherClient) {
    PointerMover mover;
    CursorSampler sampler;
    const Rect screen{0, 0, mover.width(), mover.height()};
    const std::int64_t w = mover.width(), h = mover.height();

    mover.move_to(0, 0);
    EXPECT_EQ(sampler.sample_cursor(screen), (RemoteCursor{1, 0, 0}));

    mover.move_to(int(w - 1), int(h - 1));
    EXPECT_EQ(sampler.sample_cursor(screen), (RemoteCursor{1, 65535, 65535}));

    mover.move_to(300, 200);
    EXPECT_EQ(sampler.sample_cursor(screen),
              (RemoteCursor{1, std::uint16_t(300 * 65535 / (w - 1)), std::uint16_t(200 * 65535 / (h - 1))}));

    // Relative to a captured part of the desktop that holds the pointer...
    const Rect part{200, 100, 600, 400};
    EXPECT_EQ(sampler.sample_cursor(part),
              (RemoteCursor{1, std::uint16_t(100 * 65535 / 399), std::uint16_t(100 * 65535 / 299)}));
    // ...and one that does not.
    EXPECT_EQ(sampler.sample_cursor(Rect{400, 0, 800, 100}), (RemoteCursor{}));
}

TEST(CursorSampler, RefusesBadBoundsAndBadDisplay) {
    CursorSampler sampler;
    EXPECT_THROW(sampler.sample_cursor(Rect{0, 0, 1, 1}), std::invalid_argument);
    try {
        CursorSampler broken(":4242");
        FAIL() << "opened a display that does not exist";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot read remote cursor position");
    }
}

}  // namespace
