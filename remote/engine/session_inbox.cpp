#include "remote/engine/session_inbox.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "remote/audio/system_audio.hpp"
#include "remote/common/errors.hpp"
#include "remote/identity/secret_bytes.hpp"

namespace remote::engine {

SteadyClock real_steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

void wipe_string(std::string& text) noexcept {
    // Growing to the capacity never reallocates; it makes the whole buffer
    // part of the text, so the wipe covers bytes past the old end as well.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    if (const identity::WipeObserver observe = identity::secret_wipe_observer.load(std::memory_order_relaxed)) {
        observe(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    text.clear();
}

PasswordBuffer::PasswordBuffer(std::string text)
    : bytes_(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {
    wipe_string(text);
}

namespace {

bool is_video(const SessionEvent& event) { return std::holds_alternative<peer::ReceivedVideo>(event); }

}  // namespace

std::uint64_t coalesce_video_backlog(std::deque<SessionEvent>& queue, const peer::ReceivedVideo& incoming) {
    const auto queued = static_cast<std::size_t>(std::count_if(queue.begin(), queue.end(), is_video));
    if (queued < kVideoBacklogLimit) return 0;
    std::uint64_t drops = 0;
    for (const SessionEvent& event : queue) {
        if (const auto* video = std::get_if<peer::ReceivedVideo>(&event); video != nullptr && !video->bytes.empty()) {
            ++drops;
        }
    }
    std::erase_if(queue, is_video);
    queue.emplace_back(peer::ReceivedVideo{{}, incoming.rtp_timestamp});
    return drops;
}

bool merge_wheel_step(std::deque<SessionEvent>& queue, const LocalInput& incoming) {
    const RcInputEvent& step = incoming.event;
    if (step.type != kInputWheel || queue.empty()) return false;
    auto* last = std::get_if<LocalInput>(&queue.back());
    if (last == nullptr || last->generation != incoming.generation || last->event.type != kInputWheel ||
        last->event.d != step.d) {
        return false;
    }
    const std::int64_t sum = std::int64_t{last->event.c} + step.c;
    if (sum < -kWheelStepLimit || sum > kWheelStepLimit || sum == 0) return false;
    last->event.c = static_cast<std::int32_t>(sum);
    last->event.a = step.a;
    last->event.b = step.b;
    return true;
}

bool merge_pointer_move(std::deque<SessionEvent>& queue, const LocalInput& incoming) {
    if (incoming.event.type != kInputPointerMove || queue.empty()) return false;
    auto* last = std::get_if<LocalInput>(&queue.back());
    if (last == nullptr || last->generation != incoming.generation || last->event.type != kInputPointerMove) {
        return false;
    }
    last->event = incoming.event;
    return true;
}

void Inbox::push(SessionEvent event) {
    std::lock_guard lock(mutex);
    if (closing) return;
    if (const auto* video = std::get_if<peer::ReceivedVideo>(&event)) {
        video_backlog_drops += coalesce_video_backlog(events, *video);
    } else if (const auto* input = std::get_if<LocalInput>(&event);
               input != nullptr && (merge_wheel_step(events, *input) || merge_pointer_move(events, *input))) {
        wake.notify_one();
        arrival.signal();
        return;
    }
    if (events.size() < kInboxCapacity) {
        events.push_back(std::move(event));
    } else {
        error = kInboxOverflowText;
    }
    wake.notify_one();
    arrival.signal();
}

WakeSignal::WakeSignal() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::signal() noexcept {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never reached in practice) is as signalled as it gets.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {}
}

void WakeSignal::clear() noexcept {
    if (fd_ < 0) return;
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {}
}

peer::PeerCallbacks callbacks(std::weak_ptr<Inbox> weak) {
    peer::PeerCallbacks out;
    auto push = [weak](SessionEvent event) {
        if (const auto inbox = weak.lock()) inbox->push(std::move(event));
    };
    out.on_local_description = [weak](std::string text) {
        const auto inbox = weak.lock();
        if (!inbox) return;
        std::lock_guard lock(inbox->mutex);
        if (inbox->closing) return;
        if (inbox->local_description) {
            inbox->error = kRenegotiationText;
        } else {
            inbox->local_description = std::move(text);
        }
        inbox->wake.notify_one();
    };
    out.on_opened = [push](Bytes32 digest) { push(TransportUp{digest}); };
    out.on_control = [push](std::vector<std::uint8_t> bytes) {
        ControlReceived event{identity::SecretBytes(bytes)};
        OPENSSL_cleanse(bytes.data(), bytes.size());
        push(std::move(event));
    };
    out.on_video = [push](peer::ReceivedVideo video) { push(std::move(video)); };
    out.on_audio = [weak](std::vector<std::uint8_t> packet) {
        const auto inbox = weak.lock();
        if (!inbox) return;
        std::shared_ptr<audio::SystemAudio> audio;
        {
            std::lock_guard lock(inbox->mutex);
            audio = inbox->audio;
        }
        if (audio) audio->push_received(packet);
    };
    out.on_keyframe_request = [push] { push(KeyframeRequested{}); };
    out.on_error = [weak](std::string text) {
        const auto inbox = weak.lock();
        if (!inbox) return;
        std::lock_guard lock(inbox->mutex);
        if (inbox->closing) return;
        if (inbox->error.empty()) inbox->error = std::move(text);
        inbox->wake.notify_one();
    };
    out.on_closed = [push] { push(PeerClosed{}); };
    return out;
}

std::string wait_local_description(Inbox& inbox, std::stop_token stop, const SteadyClock& now) {
    const auto start = now();
    // A stop wakes the wait at once; the lock makes sure the wake-up can't
    // fall between a check and the wait.
    std::stop_callback on_stop(stop, [&inbox] {
        std::lock_guard lock(inbox.mutex);
        inbox.wake.notify_all();
    });
    std::unique_lock lock(inbox.mutex);
    for (;;) {
        if (inbox.local_description) return *inbox.local_description;
        if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledLocallyText));
        if (!inbox.error.empty()) throw std::runtime_error(inbox.error);
        const auto elapsed = now() - start;
        if (elapsed >= kIceGatheringLimit) throw std::runtime_error(std::string(kIceGatheringDeadlineText));
        const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kIceGatheringLimit - elapsed);
        inbox.wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kWaitSlice, left));
    }
}

SessionTimer::SessionTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (fd_ < 0) throw_last_errno("Create high-resolution timer");
}

SessionTimer::~SessionTimer() {
    if (fd_ >= 0) ::close(fd_);
}

TickEnd wait_tick(const SessionTimer& timer, WakeSignal* wake, int readable) {
    itimerspec spec{};
    spec.it_value.tv_nsec = 1'000'000;  // one millisecond from now, no period
    if (::timerfd_settime(timer.fd(), 0, &spec, nullptr) != 0) throw_last_errno("Arm high-resolution timer");
    const bool signalled = wake != nullptr && wake->fd() >= 0;
    if (signalled || readable >= 0) {
        pollfd fds[3] = {{timer.fd(), POLLIN, 0}, {signalled ? wake->fd() : -1, POLLIN, 0}, {readable, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 3, -1);
            if (n > 0) break;
            if (n < 0 && errno == EINTR) continue;
            throw_errno_failure("Wait for high-resolution timer", n < 0 ? errno : EIO);
        }
        // Woken early, the timer is re-armed (and its count reset) by the next wait.
        if ((fds[1].revents & POLLIN) != 0) {
            wake->clear();
            return TickEnd::signalled;
        }
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return TickEnd::readable;
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) throw_errno_failure("Wait for high-resolution timer", EIO);
    }
    std::uint64_t expirations = 0;
    for (;;) {
        const ssize_t n = ::read(timer.fd(), &expirations, sizeof expirations);
        if (n == static_cast<ssize_t>(sizeof expirations)) return TickEnd::elapsed;
        if (n < 0 && errno == EINTR) continue;
        throw_errno_failure("Wait for high-resolution timer", n < 0 ? errno : EIO);
    }
}

}  // namespace remote::engine
