#pragma once
// Keeps text received from the peer on the desktop clipboard after its
// session ended, for as long as the keeper lives (the engine's life: while
// the program runs). X drops a selection with its owner's window, so the
// session's ClipboardOwner that still owns received text is handed over
// here, and the keeper's thread answers the clipboard's requests until
// another program takes the clipboard; the owner then goes with its text
// and connection. The keeper's end hands text still owned to a running
// clipboard manager, as the owner's own end does.
//
// Threads: `keep` and the destructor from one thread at a time (the engine's
// session threads, which never overlap, then the engine's destruction); a
// kept owner is used only by the keeper's own thread.

#include <memory>
#include <thread>

#include "remote/input/clipboard_owner.hpp"

namespace remote::input {

class ClipboardKeeper {
public:
    ClipboardKeeper() = default;
    ~ClipboardKeeper();
    ClipboardKeeper(const ClipboardKeeper&) = delete;
    ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

    // Takes `owner` when it still owns text it set, in place of the owner
    // kept before; an owner without such text (or none) goes here and now.
    // Throws what making the wake-up descriptor or the thread throws (the
    // owner then goes as well).
    void keep(std::unique_ptr<ClipboardOwner> owner);

private:
    // Ends the thread and with it the owner it serves.
    void stop() noexcept;

    int wake_ = -1;  // an eventfd that cuts the thread's wait short
    std::jthread thread_;
};

}  // namespace remote::input
