#pragma once
// The session's access to the desktop clipboard for sharing plain text, on
// the X11 CLIPBOARD selection.
//
// An unmapped window on a connection of its own owns the selection while it
// holds text received from the peer. X has no clipboard sequence number, so
// the owner counts XFixes selection-owner notifications itself; a change is
// "our own" when our window owns the selection. Reading is asynchronous: a
// poll that sees a change starts a conversion and a later poll returns the
// text. The text we own is wiped when it is replaced, when another client
// takes the clipboard and when the owner goes.
//
// Threads: one thread at a time, the one that created the owner or one it
// was handed to after that thread's last call (a session's owner that still
// holds received text goes to the engine's ClipboardKeeper when the session
// ends).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace remote::input {

class ClipboardOwner {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::size_t kMaxText = 32768;
    // A conversion the owner does not finish within this time gives up on that change.
    static constexpr std::chrono::milliseconds kConversionTimeout{1000};

    // Connects to the X display ("" for $DISPLAY) and creates the window.
    // Throws std::runtime_error "Cannot create clipboard owner window".
    explicit ClipboardOwner(std::string_view display_name = {}, Clock clock = {});
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Records the present clipboard contents as seen (and abandons a read in flight).
    void mark_seen();

    // A change another program made to the clipboard, as a poll read it:
    // its UTF-8 text, or only that the text needs more than kMaxText bytes
    // of UTF-8 (that text is neither read whole nor kept).
    struct Copied {
        std::string text;
        bool too_long = false;
    };

    // The change another program made to the clipboard since the last change
    // seen, or nothing (also while a read is still under way, and for a change
    // without usable text: no text target, a failed or unanswered conversion,
    // text that is not valid UTF-8).
    std::optional<Copied> poll_text();

    // Puts the text on the clipboard. False when the selection could not be
    // taken (another client won it); throws std::invalid_argument
    // "Invalid clipboard text size" (above 32768 bytes or a zero byte) or
    // "Invalid clipboard UTF-8".
    bool set_text(std::string_view text);

    // Handles every pending event of the window: selection requests while we
    // own text, owner changes, conversion results.
    void pump_messages();

    // Whether our window still owns the clipboard with text set here (after
    // the pending events are handled); false once another client took it or
    // the X connection failed.
    bool owns_text();

    // The X connection's descriptor: readable when pump_messages has work.
    int file_descriptor() const noexcept;

    // The window's X id (for tests and diagnostics).
    std::uint32_t window() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace remote::input
