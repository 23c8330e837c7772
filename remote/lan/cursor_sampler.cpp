#include "remote/lan/cursor_sampler.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace remote::lan {

namespace {
constexpr const char* kReadFailed = "Cannot read remote cursor position";
}

CursorSampler::CursorSampler(const std::string& display_name) {
    int screen_number = 0;
    connection_ = xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), &screen_number);
    if (connection_ == nullptr || xcb_connection_has_error(connection_) != 0) {
        if (connection_ != nullptr) xcb_disconnect(connection_);
        throw std::runtime_error(kReadFailed);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem > 0 && i < screen_number; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(connection_);
        throw std::runtime_error(kReadFailed);
    }
    root_ = it.data->root;
}

CursorSampler::~CursorSampler() { xcb_disconnect(connection_); }

RemoteCursor CursorSampler::sample_cursor(const remote::media::DisplayInfo::Rect& bounds) {
    const xcb_query_pointer_cookie_t cookie = xcb_query_pointer(connection_, root_);
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(connection_, cookie, nullptr), &std::free);
    if (!reply) throw std::runtime_error(kReadFailed);
    // On another screen of the display the root coordinates say nothing about ours.
    return cursor_from_position(bounds, reply->same_screen != 0, reply->root_x, reply->root_y);
}

}  // namespace remote::lan
