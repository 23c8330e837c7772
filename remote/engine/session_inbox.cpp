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
#include "remote/lan/control_message.hpp"
#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/lan/session_core.hpp"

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

namespace {

namespace rcs4 = lan::rcs4;
using Header = std::array<std::uint8_t, lan::kControlMessageSize>;

bool rcs4_message(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kMagic[4] = {'R', 'C', 'S', '4'};
    return bytes.size() >= lan::kControlMessageSize && std::equal(kMagic, kMagic + 4, bytes.begin());
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

// What the session core checks of a message's form alone.
bool well_formed_input(std::span<const std::uint8_t> bytes) {
    const lan::RcControlMessage m = lan::read_control_message(bytes.data());
    if (m.version != lan::kControlVersion || m.reason != 0 || m.value == 0) return false;
    if (m.type == lan::kMsgInputEvent) return lan::input_event_valid(m.event);
    const auto event = bytes.subspan(rcs4::kEvent, sizeof(RcInputEvent));
    return std::all_of(event.begin(), event.end(), [](std::uint8_t b) { return b == 0; }) &&
           bytes.size() - lan::kControlMessageSize <= lan::kMaxControlText &&
           lan::control_text_valid(bytes.subspan(lan::kControlMessageSize));
}

bool is_received_move(const ControlReceived& message) {
    const auto bytes = message.bytes.span();
    return message.viewer_input && !message.shed && bytes[rcs4::kType] == lan::kMsgInputEvent &&
           lan::read_control_message(bytes.data()).event.type == kInputPointerMove;
}

Header header_of(std::span<const std::uint8_t> bytes) {
    Header out{};
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return out;
}

}  // namespace

bool is_viewer_input(std::span<const std::uint8_t> bytes) {
    if (!rcs4_message(bytes) || bytes[rcs4::kSenderRole] != lan::kRoleViewer) return false;
    const std::uint8_t type = bytes[rcs4::kType];
    return (type == lan::kMsgInputEvent && bytes.size() == lan::kControlMessageSize) ||
           (type == lan::kMsgText && bytes.size() > lan::kControlMessageSize &&
            bytes.size() <= lan::kControlMessageSize + lan::kMaxControlText);
}

bool follows_on(std::span<const std::uint8_t> before, std::span<const std::uint8_t> next) {
    if (before.size() < lan::kControlMessageSize || !is_viewer_input(next) || !well_formed_input(next)) return false;
    const std::uint64_t previous = lan::read_control_message(before.data()).sequence;
    const std::uint64_t sequence = lan::read_control_message(next.data()).sequence;
    // Magic, version, sender role and session id; transcript, reason and value.
    return same_bytes(before, next, 0, rcs4::kType) && same_bytes(before, next, rcs4::kSenderRole, rcs4::kSequence) &&
           same_bytes(before, next, rcs4::kTranscript, rcs4::kEvent) && previous != ~std::uint64_t{0} &&
           sequence == previous + 1;
}

bool merge_received_move(std::deque<SessionEvent>& queue, ControlReceived& incoming) {
    if (queue.empty() || !incoming.viewer_input) return false;
    auto* last = std::get_if<ControlReceived>(&queue.back());
    if (last == nullptr || !is_received_move(*last) || !is_received_move(incoming) ||
        !well_formed_input(last->bytes.span()) || !follows_on(last->bytes.span(), incoming.bytes.span())) {
        return false;
    }
    last->merged += 1 + incoming.merged;
    last->bytes = std::move(incoming.bytes);
    return true;
}

namespace {

bool cursor_message(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kMagic[4] = {'Z', 'C', 'R', '1'};
    constexpr std::size_t kVisible = 40;
    return bytes.size() == lan::kCursorMessageSize && std::equal(kMagic, kMagic + 4, bytes.begin()) &&
           bytes[kVisible] <= 1;
}

std::uint32_t cursor_sequence(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kSequence = 36;
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < 4; ++i) sequence |= std::uint32_t{bytes[kSequence + i]} << (8 * i);
    return sequence;
}

}  // namespace

bool merge_cursor(std::deque<SessionEvent>& queue, ControlReceived& incoming) {
    constexpr std::size_t kBindingEnd = 36;
    const auto next = incoming.bytes.span();
    if (!cursor_message(next)) return false;
    const auto newest = std::find_if(queue.rbegin(), queue.rend(), [](const SessionEvent& e) {
        const auto* control = std::get_if<ControlReceived>(&e);
        return control != nullptr && control->bytes.size() >= 4 &&
               std::equal(control->bytes.data(), control->bytes.data() + 4, "ZCR1");
    });
    if (newest == queue.rend()) return false;
    auto& queued = std::get<ControlReceived>(*newest);
    const auto before = queued.bytes.span();
    if (!cursor_message(before) || !same_bytes(before, next, 0, kBindingEnd) ||
        cursor_sequence(before) == ~std::uint32_t{0} || cursor_sequence(next) != cursor_sequence(before) + 1) {
        return false;
    }
    queued.merged += 1 + incoming.merged;
    queued.bytes = std::move(incoming.bytes);
    return true;
}

namespace {

// The viewer's input: merged, queued, or given up at the bound while it
// follows on from the input taken before it.
void take_viewer_input(Inbox& inbox, ControlReceived& message) {
    if (inbox.input_broken) return;  // dropped: the session ends at the queued fault
    const Header header = header_of(message.bytes.span());
    if (merge_received_move(inbox.events, message)) {
        inbox.input_tail = header;
        return;
    }
    // Counted only where the queue is long enough to hold the bound.
    const auto queued = inbox.events.size() < kInputBacklogLimit
                            ? 0
                            : static_cast<std::size_t>(
                                  std::count_if(inbox.events.begin(), inbox.events.end(), [](const SessionEvent& e) {
                                      const auto* control = std::get_if<ControlReceived>(&e);
                                      return control != nullptr && control->viewer_input && !control->shed;
                                  }));
    if (queued < kInputBacklogLimit) {
        inbox.events.push_back(std::move(message));
        inbox.input_tail = header;
        return;
    }
    if (inbox.input_tail && follows_on(*inbox.input_tail, message.bytes.span())) {
        auto* last = inbox.events.empty() ? nullptr : std::get_if<ControlReceived>(&inbox.events.back());
        if (last != nullptr && last->shed) {
            ++last->merged;
            last->bytes = std::move(message.bytes);
        } else {
            message.shed = true;
            inbox.events.push_back(std::move(message));
        }
        inbox.input_tail = header;
        return;
    }
    // Following on from nothing: after another message of the viewer's
    // session control (which the tail does not cross) it is ordinary input and
    // is queued; after input it breaks the protocol, and the core will refuse
    // it, so later input is dropped.
    inbox.input_broken = inbox.input_tail.has_value();
    inbox.events.push_back(std::move(message));
    inbox.input_tail = header;
}

bool is_local_input(const SessionEvent& event) {
    return std::holds_alternative<LocalText>(event) || std::holds_alternative<LocalInput>(event);
}

std::uint64_t generation_of(const SessionEvent& event) {
    if (const auto* text = std::get_if<LocalText>(&event)) return text->generation;
    return std::get<LocalInput>(event).generation;
}

// The viewer's own input and text: queued, or given up past the bound into
// the release-all that stands after the input queued last.
void take_local_input(Inbox& inbox, SessionEvent& event) {
    // Counted only where the queue is long enough to hold the bound.
    const auto queued = inbox.events.size() < kInputBacklogLimit
                            ? 0
                            : static_cast<std::size_t>(
                                  std::count_if(inbox.events.begin(), inbox.events.end(), [](const SessionEvent& e) {
                                      const auto* input = std::get_if<LocalInput>(&e);
                                      return is_local_input(e) && (input == nullptr || input->given_up == 0);
                                  }));
    if (queued < kInputBacklogLimit) {
        inbox.events.push_back(std::move(event));
        return;
    }
    const std::uint64_t generation = generation_of(event);
    const auto newest = std::find_if(inbox.events.rbegin(), inbox.events.rend(), is_local_input);
    auto* release = newest == inbox.events.rend() ? nullptr : std::get_if<LocalInput>(&*newest);
    if (release != nullptr && release->given_up != 0) {
        ++release->given_up;
        release->generation = std::max(release->generation, generation);
        return;
    }
    inbox.events.push_back(LocalInput{generation, RcInputEvent{kInputReleaseAll, 0, 0, 0, 0}, 1});
}

}  // namespace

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
    bool taken = false;
    bool session_control = false;  // another session control message of the viewer
    if (const auto* video = std::get_if<peer::ReceivedVideo>(&event)) {
        video_backlog_drops += coalesce_video_backlog(events, *video);
    } else if (is_local_input(event)) {
        const auto* input = std::get_if<LocalInput>(&event);
        if (input == nullptr || !(merge_wheel_step(events, *input) || merge_pointer_move(events, *input))) {
            take_local_input(*this, event);
        }
        taken = true;
    } else if (auto* control = std::get_if<ControlReceived>(&event)) {
        control->viewer_input = takes_viewer_input && is_viewer_input(control->bytes.span());
        if (control->viewer_input) {
            take_viewer_input(*this, *control);
            taken = true;
        } else if (merge_cursor(events, *control)) {
            taken = true;
        } else {
            session_control = rcs4_message(control->bytes.span());
        }
    }
    if (taken) {
        wake.notify_one();
        arrival.signal();
        return;
    }
    // Counted only where the queue is long enough to hold the bound.
    const auto others =
        events.size() < kInboxCapacity
            ? 0
            : static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const SessionEvent& e) {
                  const auto* control = std::get_if<ControlReceived>(&e);
                  return !is_local_input(e) && (control == nullptr || !control->viewer_input);
              }));
    if (others < kInboxCapacity) {
        events.push_back(std::move(event));
        // Once it is queued, it may change what input is valid: the input
        // after it follows on from nothing.
        if (session_control) input_tail.reset();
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
    out.on_path_found = [weak] {
        const auto inbox = weak.lock();
        if (!inbox) return;
        inbox->transport_progress = true;
        inbox->arrival.signal();
    };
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
