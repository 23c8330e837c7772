#include "remote/input/clipboard_keeper.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "remote/common/errors.hpp"

namespace remote::input {

namespace {

// Answers the owner's requests until it no longer owns its text or a stop
// is asked for (then `wake` is readable).
void serve(ClipboardOwner& owner, int wake, const std::stop_token& stop) {
    ::pthread_setname_np(::pthread_self(), "zerav-clipboard");
    while (!stop.stop_requested() && owner.owns_text()) {
        pollfd fds[2] = {{owner.file_descriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    }
}

}  // namespace

ClipboardKeeper::~ClipboardKeeper() {
    stop();
    if (wake_ >= 0) ::close(wake_);
}

void ClipboardKeeper::keep(std::unique_ptr<ClipboardOwner> owner) {
    if (!owner || !owner->owns_text()) return;
    if (wake_ < 0) {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) remote::throw_last_errno("eventfd");
    }
    stop();
    thread_ =
        std::jthread([wake = wake_, owner = std::move(owner)](std::stop_token stop) { serve(*owner, wake, stop); });
}

void ClipboardKeeper::stop() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    thread_.join();
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wake_, &count, sizeof count);
}

}  // namespace remote::input
