#pragma once
// Samples the host's pointer for the remote cursor on X11, over a private
// xcb connection used only by the thread that owns the sampler.

#include <string>

#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/media/display_info.hpp"

struct xcb_connection_t;

namespace remote::lan {

class CursorSampler {
public:
    // Opens its own connection to `display_name` (empty: $DISPLAY). Throws
    // std::runtime_error "Cannot read remote cursor position" when the display
    // cannot be opened.
    explicit CursorSampler(const std::string& display_name = {});
    ~CursorSampler();
    CursorSampler(const CursorSampler&) = delete;
    CursorSampler& operator=(const CursorSampler&) = delete;

    // The pointer relative to `bounds` (desktop coordinates of the captured
    // display). X has no global "cursor shown" state: the cursor counts as
    // visible when the pointer is on this screen and inside `bounds`. Throws
    // std::runtime_error "Cannot read remote cursor position" when the query
    // fails and std::invalid_argument "Invalid cursor desktop bounds" for a
    // rectangle not more than one pixel wide and high.
    RemoteCursor sample_cursor(const remote::media::DisplayInfo::Rect& bounds);

private:
    xcb_connection_t* connection_ = nullptr;
    unsigned root_ = 0;
};

}  // namespace remote::lan
